// What the entry reads from the environment, read from a map instead: no test
// changes the process environment.
#include "env_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace live {
namespace {

using Vars = std::map<std::string, std::string>;

// A lookup into vars, which the test may change between two reads.
env::Lookup lookup_in(std::shared_ptr<Vars> vars) {
    // The closure shares ownership of the map, so the lookup stays valid after the test's own
    // pointer is gone, and a change made through that pointer shows at the next call.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        // The map compares plain std::string keys and has no transparent comparator, so a
        // string_view has to become a string before find accepts it.
        auto found = vars->find(std::string(name));
        if (found == vars->end()) {
            // An absent variable gives nullopt, while one set to "" gives an empty string. Several
            // rows below depend on the difference, such as an empty LIVE_WRITE_TIMEOUT being an
            // error.
            return std::nullopt;
        }
        return found->second;
    };
}

// For tests whose variables stay fixed: the map is taken by value and moved into shared storage,
// so the table row it came from is left unchanged.
env::Lookup lookup_in(Vars vars) {
    return lookup_in(std::make_shared<Vars>(std::move(vars)));
}

// Directives pass through as written and are not parsed here. NO_COLOR turns colour off when it
// holds at least one character, whatever that says: "0" disables it just as "1" does, while an
// empty value counts as unset.
TEST(LogSettings, DirectivesAndColour) {
    struct Row {
        Vars vars;
        std::string directives;
        bool colour;
    };
    const Row rows[] = {
        {{}, "", true},
        {{{"LIVE_LOG", "client=trace,live=info"}}, "client=trace,live=info", true},
        {{{"NO_COLOR", ""}}, "", true},
        {{{"NO_COLOR", "1"}}, "", false},
        {{{"NO_COLOR", "0"}}, "", false},
    };
    for (const Row& row : rows) {
        const LogSettings settings = log_settings(lookup_in(row.vars));
        EXPECT_EQ(settings.directives, row.directives);
        EXPECT_EQ(settings.colour, row.colour);
    }
}

struct ProxyCase {
    // Becomes the suffix of the generated test's name, so it has to be unique among the cases and
    // consist of letters, digits and underscores; GoogleTest rejects other names.
    std::string name;
    Vars vars;
    client::Proxies expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProxyCase. Failures then show the case's name instead of a dump of the struct's bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class UpstreamProxies : public testing::TestWithParam<ProxyCase> {};

// The four members are compared one by one, so a failure tells which proxy setting was read from
// the wrong variable.
TEST_P(UpstreamProxies, LowerCaseWins) {
    const client::Proxies proxies = upstream_settings(lookup_in(GetParam().vars)).proxies;
    const client::Proxies& expected = GetParam().expected;
    EXPECT_EQ(proxies.http, expected.http);
    EXPECT_EQ(proxies.https, expected.https);
    EXPECT_EQ(proxies.all, expected.all);
    EXPECT_EQ(proxies.no_proxy, expected.no_proxy);
}

// Members left out of a designated initializer keep their defaults, so each case also checks that
// nothing else was filled in. In "each_variable" every value differs: https must be "s" and not
// "S", no_proxy must be "localhost" and not "other", and http and all fall back to their
// upper-case variables.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamProxies,
    testing::Values(ProxyCase{"none", {}, {}},
                    ProxyCase{"upper_case", {{"HTTP_PROXY", "http://u"}}, {.http = "http://u"}},
                    ProxyCase{"lower_case", {{"http_proxy", "http://l"}}, {.http = "http://l"}},
                    ProxyCase{"lower_case_wins",
                              {{"http_proxy", "http://l"}, {"HTTP_PROXY", "http://u"}},
                              {.http = "http://l"}},
                    ProxyCase{"empty_lower_case_skipped",
                              {{"http_proxy", ""}, {"HTTP_PROXY", "http://u"}},
                              {.http = "http://u"}},
                    ProxyCase{"each_variable",
                              {{"HTTP_PROXY", "h"},
                               {"https_proxy", "s"},
                               {"HTTPS_PROXY", "S"},
                               {"ALL_PROXY", "a"},
                               {"no_proxy", "localhost"},
                               {"NO_PROXY", "other"}},
                              {.http = "h", .https = "s", .all = "a", .no_proxy = "localhost"}}),
    [](const auto& info) { return info.param.name; });

// Unset variables must stay nullopt and not turn into empty paths. SSL_CERT_DIR is handed on
// whole: "/a:/b" is not split at the colon.
TEST(UpstreamSettings, TrustStoreAsSet) {
    const client::UpstreamSettings none = upstream_settings(lookup_in(Vars{}));
    EXPECT_EQ(none.trust.ca_file, std::nullopt);
    EXPECT_EQ(none.trust.ca_dir, std::nullopt);
    const client::UpstreamSettings set = upstream_settings(
        lookup_in(Vars{{"SSL_CERT_FILE", "/tmp/ca.pem"}, {"SSL_CERT_DIR", "/a:/b"}}));
    EXPECT_EQ(set.trust.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(set.trust.ca_dir, "/a:/b");
}

// The settings are built once, while the map is still empty, and hold a callable instead of a
// value. Each later step edits the shared map and calls ws_url again, so a value stored when the
// settings were built would fail at the second expectation.
TEST(UpstreamSettings, WsUrlIsReadAtEveryAttempt) {
    auto vars = std::make_shared<Vars>();
    const client::UpstreamSettings settings = upstream_settings(lookup_in(vars));
    ASSERT_TRUE(settings.ws_url);
    EXPECT_EQ(settings.ws_url(), std::nullopt);
    (*vars)["WS_URL"] = "ws://127.0.0.1:9000/connect";
    EXPECT_EQ(settings.ws_url(), "ws://127.0.0.1:9000/connect");
    (*vars)["WS_URL"] = "not a url";
    EXPECT_EQ(settings.ws_url(), "not a url");  // the client decides what it is worth
    vars->erase("WS_URL");
    EXPECT_EQ(settings.ws_url(), std::nullopt);
}

// The limits are compared with a default-constructed UpstreamSettings instead of literal numbers,
// so changing a default needs no edit here; what is checked is that reading an empty environment
// leaves them alone.
TEST(UpstreamSettings, TheBuiltInUpstreamWithProductionLimits) {
    const client::UpstreamSettings settings = upstream_settings(lookup_in(Vars{}));
    const client::UpstreamSettings defaults;
    EXPECT_EQ(settings.base, client::UPSTREAM_BASE);
    EXPECT_TRUE(settings.secure);
    EXPECT_EQ(settings.negotiate_head_limit, defaults.negotiate_head_limit);
    EXPECT_EQ(settings.negotiate_body_stall_limit, defaults.negotiate_body_stall_limit);
    EXPECT_EQ(settings.connect_limit, defaults.connect_limit);
}

}  // namespace
}  // namespace live

namespace live {
namespace {

// The second argument of connection_limits is the number of descriptors. It sets the upper bound
// for both connection counts: 1000 gives 936, so 64 are held back, and 936 is also the default
// total when LIVE_MAX_CONNECTIONS is unset.
TEST(ConnectionLimits, DefaultsBoundsAndErrors) {
    using namespace std::chrono_literals;
    struct Valid {
        const char* name;
        Vars vars;
        std::chrono::steady_clock::duration write_timeout;
        std::size_t total;
        // 0 is what an unset variable gives; a value that is set has to lie from 1 to 936, as the
        // error text below says.
        std::size_t per_address;
        // The default lets rows that don't touch LIVE_SEND_BUFFER leave the member out; they then
        // expect 262144 bytes.
        std::size_t send_buffer = 256 * 1024;
    };
    // With 1,000 descriptors, 936 are for clients.
    const Valid valid[] = {
        {"defaults", {}, 60s, 936, 0},
        {"all set",
         {{"LIVE_WRITE_TIMEOUT", "5"},
          {"LIVE_MAX_CONNECTIONS", "100"},
          {"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "4"},
          {"LIVE_SEND_BUFFER", "65536"}},
         5s,
         100,
         4,
         65536},
        {"the most the descriptors allow", {{"LIVE_MAX_CONNECTIONS", "936"}}, 60s, 936, 0},
        {"the smallest send buffer", {{"LIVE_SEND_BUFFER", "4096"}}, 60s, 936, 0, 4096},
    };
    for (const Valid& row : valid) {
        SCOPED_TRACE(row.name);
        auto limits = connection_limits(lookup_in(row.vars), 1000);
        // ASSERT leaves the test here, which keeps the lines below from dereferencing a result
        // that holds an error.
        ASSERT_TRUE(limits) << limits.error();
        EXPECT_EQ(limits->write_timeout, row.write_timeout);
        EXPECT_EQ(limits->max_connections, row.total);
        EXPECT_EQ(limits->max_connections_per_address, row.per_address);
        EXPECT_EQ(limits->send_buffer, row.send_buffer);
    }
    // Each error names the variable and quotes its value.
    struct Invalid {
        Vars vars;
        const char* error;
    };
    // The rows sit just outside a bound (937, 0 and 4095) or break the number format: empty, a
    // leading space, a unit suffix. The upper bound in the message for connections per address is
    // the same 936 that comes from the descriptor count.
    const Invalid invalid[] = {
        {{{"LIVE_MAX_CONNECTIONS", "937"}},
         "LIVE_MAX_CONNECTIONS must be a whole number of connections from 1 to 936, not \"937\""},
        {{{"LIVE_WRITE_TIMEOUT", "0"}},
         "LIVE_WRITE_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"0\""},
        {{{"LIVE_WRITE_TIMEOUT", ""}},
         "LIVE_WRITE_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"\""},
        {{{"LIVE_MAX_CONNECTIONS_PER_ADDRESS", " 3"}},
         "LIVE_MAX_CONNECTIONS_PER_ADDRESS must be a whole number of connections from 1 to 936, "
         "not \" 3\""},
        {{{"LIVE_SEND_BUFFER", "4095"}},
         "LIVE_SEND_BUFFER must be a whole number of bytes from 4096 to 67108864, not \"4095\""},
        {{{"LIVE_SEND_BUFFER", "256k"}},
         "LIVE_SEND_BUFFER must be a whole number of bytes from 4096 to 67108864, not \"256k\""},
    };
    // The whole message is compared, so a change of wording, range or quoting in connection_limits
    // has to be made in these rows too.
    for (const Invalid& row : invalid) {
        SCOPED_TRACE(row.error);
        auto limits = connection_limits(lookup_in(row.vars), 1000);
        ASSERT_FALSE(limits);
        EXPECT_EQ(limits.error(), row.error);
    }
}

// Unlike the connection limits, an empty LIVE_MAX_MESSAGE_VALUES counts as unset and gives the
// default of 4,000,000.
TEST(MaxMessageValues, DefaultBoundsAndErrors) {
    struct Row {
        Vars vars;
        std::size_t values;  // when valid
        // Holds the quoted value that ends the message; the part common to all rows is in form.
        // For "0" the full text therefore ends in: not "0".
        const char* error;   // empty: valid
    };
    const char* const form =
        "LIVE_MAX_MESSAGE_VALUES must be a whole number of values from 1 to "
        "100000000, not ";
    // Both ends of the range are tested from each side: 1 and 100000000 pass, 0 and 100000001
    // fail. The 23-digit value does not fit into 64 bits and must be reported like any other bad
    // value, not wrap round to one in range.
    const Row rows[] = {
        {{}, 4'000'000, ""},
        {{{"LIVE_MAX_MESSAGE_VALUES", ""}}, 4'000'000, ""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "1"}}, 1, ""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "100000000"}}, 100'000'000, ""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "0"}}, 0, "\"0\""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "100000001"}}, 0, "\"100000001\""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "-1"}}, 0, "\"-1\""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "4e6"}}, 0, "\"4e6\""},
        {{{"LIVE_MAX_MESSAGE_VALUES", " 5"}}, 0, "\" 5\""},
        {{{"LIVE_MAX_MESSAGE_VALUES", "99999999999999999999999"}},
         0,
         "\"99999999999999999999999\""},
    };
    for (const Row& row : rows) {
        // The first row has no variables, so begin() must not be dereferenced there. The other
        // rows hold exactly one, whose value identifies the row.
        SCOPED_TRACE(row.vars.empty() ? "unset" : row.vars.begin()->second);
        auto values = max_message_values(lookup_in(row.vars));
        if (*row.error == '\0') {
            ASSERT_TRUE(values) << values.error();
            EXPECT_EQ(*values, row.values);
        } else {
            ASSERT_FALSE(values);
            EXPECT_EQ(values.error(), std::string(form) + row.error);
        }
    }
}

// The result has two layers: the outer one tells whether the setting was valid, the inner optional
// whether there is an address. Unset and empty are both valid with no address, while a malformed
// value is an error.
TEST(MetricsAddress, UnsetOrEmptyIsNoneAndOnlyListenAddressesPass) {
    struct Row {
        const char* name;
        Vars vars;
        std::optional<std::string> address;
        const char* error;  // empty: valid
    };
    const char* const form =
        "METRICS_ADDRESS must be host:port (an IPv6 host in brackets) with a port from 0 to "
        "65535, not ";
    const Row rows[] = {
        {"unset", {}, std::nullopt, ""},
        {"empty", {{"METRICS_ADDRESS", ""}}, std::nullopt, ""},
        {"IPv4", {{"METRICS_ADDRESS", "127.0.0.1:9100"}}, "127.0.0.1:9100", ""},
        {"IPv6", {{"METRICS_ADDRESS", "[::1]:0"}}, "[::1]:0", ""},
        // Resolved only when bound.
        {"a name", {{"METRICS_ADDRESS", "localhost:9100"}}, "localhost:9100", ""},
        {"no port", {{"METRICS_ADDRESS", "127.0.0.1"}}, std::nullopt, "\"127.0.0.1\""},
        {"port too big",
         {{"METRICS_ADDRESS", "127.0.0.1:65536"}},
         std::nullopt,
         "\"127.0.0.1:65536\""},
        {"port a name",
         {{"METRICS_ADDRESS", "127.0.0.1:http"}},
         std::nullopt,
         "\"127.0.0.1:http\""},
        {"control character", {{"METRICS_ADDRESS", "a\n:1x"}}, std::nullopt, "\"a\\n:1x\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = metrics_address(lookup_in(row.vars));
        if (*row.error != '\0') {
            ASSERT_FALSE(read);
            // In the control character row the newline comes back as a backslash and an n, so a
            // message quoting such a value still takes one line.
            EXPECT_EQ(read.error(), std::string(form) + row.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, row.address);
    }
}

// An empty value is an error here, unlike for LIVE_MAX_MESSAGE_VALUES and METRICS_ADDRESS; the 15
// seconds apply when the variable is absent.
TEST(ReadyMaxAge, WholeSecondsFromOneToADayFifteenWhenUnset) {
    using namespace std::chrono_literals;
    struct Row {
        Vars vars;
        std::chrono::seconds age;
        const char* error;  // empty: valid
    };
    const char* const form =
        "LIVE_READY_MAX_AGE must be a whole number of seconds from 1 to 86400, not ";
    // 86400 is 24 * 60 * 60, the last value that passes. The number must fill the whole text: a
    // sign, a unit, a leading space or a fraction makes it invalid, even where a number could be
    // read from its start. The age in the failing rows is not looked at.
    const Row rows[] = {
        {{}, 15s, ""},
        {{{"LIVE_READY_MAX_AGE", "1"}}, 1s, ""},
        {{{"LIVE_READY_MAX_AGE", "30"}}, 30s, ""},
        {{{"LIVE_READY_MAX_AGE", "86400"}}, 86400s, ""},
        {{{"LIVE_READY_MAX_AGE", "0"}}, 0s, "\"0\""},
        {{{"LIVE_READY_MAX_AGE", "86401"}}, 0s, "\"86401\""},
        {{{"LIVE_READY_MAX_AGE", ""}}, 0s, "\"\""},
        {{{"LIVE_READY_MAX_AGE", "-5"}}, 0s, "\"-5\""},
        {{{"LIVE_READY_MAX_AGE", "15s"}}, 0s, "\"15s\""},
        {{{"LIVE_READY_MAX_AGE", " 15"}}, 0s, "\" 15\""},
        {{{"LIVE_READY_MAX_AGE", "1.5"}}, 0s, "\"1.5\""},
        {{{"LIVE_READY_MAX_AGE", "99999999999999999999"}}, 0s, "\"99999999999999999999\""},
    };
    for (const Row& row : rows) {
        const auto read = ready_max_age(lookup_in(row.vars));
        if (*row.error != '\0') {
            ASSERT_FALSE(read) << row.error;
            EXPECT_EQ(read.error(), std::string(form) + row.error);
            // Goes on to the next row, since a failed read has no age to compare.
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, row.age);
    }
}

}  // namespace
}  // namespace live
