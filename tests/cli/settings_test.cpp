// Reading every setting in one pass, from a map instead of the environment:
// the values a start runs with, every problem in the order the start meets
// them, the warnings, and no secret in anything shown.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace live {
namespace {

using Vars = std::map<std::string, std::string>;

env::Lookup lookup_in(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        const auto found = vars.find(std::string(name));
        return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

// 1,000 descriptors leave 936 connections.
constexpr std::uint64_t descriptors = 1000;

SettingsRead read(Vars vars) {
    return read_settings(lookup_in(std::move(vars)), descriptors);
}

const ShownSetting* shown(const SettingsRead& read, std::string_view variable) {
    for (const ShownSetting& s : read.shown) {
        if (s.variable == variable) {
            return &s;
        }
    }
    return nullptr;
}

// Everything the check would print of what was read.
std::string everything(const SettingsRead& read) {
    std::string text;
    for (const ShownSetting& s : read.shown) {
        text += s.variable + " " + s.value + "\n";
    }
    for (const auto* list : {&read.problems, &read.warnings}) {
        for (const SettingProblem& p : *list) {
            text += p.variable + " " + p.value + " " + p.reason + "\n";
        }
    }
    return text;
}

TEST(ReadSettings, TheValuesAStartRunsWith) {
    const SettingsRead defaults = read({{"ORIGIN", "http://a.test"}});
    EXPECT_TRUE(defaults.problems.empty());
    EXPECT_EQ(defaults.start_failure(), nullptr);
    const Settings& d = defaults.settings;
    EXPECT_EQ(d.log_format, logging::Format::text);
    EXPECT_EQ(d.log.directives, "");
    EXPECT_TRUE(d.log.colour);
    EXPECT_EQ(d.address, "0.0.0.0:4000");
    EXPECT_EQ(d.metrics_address, std::nullopt);
    EXPECT_EQ(d.cors.origins, std::vector<std::string>{"http://a.test"});
    EXPECT_EQ(d.limits.write_timeout, std::chrono::seconds(60));
    EXPECT_EQ(d.limits.max_connections, 936u);
    EXPECT_EQ(d.limits.max_connections_per_address, 0u);
    EXPECT_EQ(d.upstream.base, client::UPSTREAM_BASE);

    const SettingsRead set = read({{"ORIGIN", "http://a.test;http://b.test"},
                                   {"LIVE_LOG_FORMAT", "JSON"},
                                   {"LIVE_LOG", "warn,client=debug"},
                                   {"NO_COLOR", "1"},
                                   {"LIVE_ADDRESS", "[::1]:4100"},
                                   {"METRICS_ADDRESS", "127.0.0.1:9100"},
                                   {"WS_URL", "ws://127.0.0.1:9/connect"},
                                   {"LIVE_WRITE_TIMEOUT", "5"},
                                   {"LIVE_MAX_CONNECTIONS", "100"},
                                   {"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "4"}});
    EXPECT_TRUE(set.problems.empty()) << everything(set);
    EXPECT_TRUE(set.warnings.empty()) << everything(set);
    const Settings& s = set.settings;
    EXPECT_EQ(s.log_format, logging::Format::json);
    EXPECT_EQ(s.log.directives, "warn,client=debug");
    EXPECT_FALSE(s.log.colour);
    EXPECT_EQ(s.address, "[::1]:4100");
    EXPECT_EQ(s.metrics_address, "127.0.0.1:9100");
    EXPECT_EQ(s.cors.origins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
    EXPECT_EQ(s.limits.write_timeout, std::chrono::seconds(5));
    EXPECT_EQ(s.limits.max_connections, 100u);
    EXPECT_EQ(s.limits.max_connections_per_address, 4u);
    ASSERT_TRUE(s.upstream.ws_url);
    EXPECT_EQ(s.upstream.ws_url(), "ws://127.0.0.1:9/connect");
}

TEST(ReadSettings, EveryProblemInTheOrderTheStartMeetsThem) {
    // Everything wrong at once: the start reports the first only, the check all.
    const SettingsRead all = read({{"LIVE_ADDRESS", "127.0.0.1"},
                                   {"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "-1"},
                                   {"LIVE_MAX_CONNECTIONS", "937"},
                                   {"LIVE_WRITE_TIMEOUT", "1m"},
                                   {"WS_URL", "https://x.test/connect"},
                                   {"METRICS_ADDRESS", "9100"},
                                   {"LIVE_LOG_FORMAT", "xml"}});
    struct Expected {
        const char* variable;
        const char* value;
        const char* reason;
        bool fails_start;
    };
    const Expected expected[] = {
        {"LIVE_LOG_FORMAT", "\"xml\"", "LIVE_LOG_FORMAT must be \"text\" or \"json\", not \"xml\"",
         true},
        {"METRICS_ADDRESS", "\"9100\"",
         "METRICS_ADDRESS must be host:port (an IPv6 host in brackets) with a port from 0 to "
         "65535, not \"9100\"",
         true},
        {"WS_URL", "\"https://x.test/connect\"",
         "every connection attempt would fail: the upstream URL must be a ws:// or wss:// URL, "
         "not https:",
         false},
        {"ORIGIN", "unset", "environment variable not found", true},
        {"LIVE_WRITE_TIMEOUT", "\"1m\"",
         "LIVE_WRITE_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"1m\"", true},
        {"LIVE_MAX_CONNECTIONS", "\"937\"",
         "LIVE_MAX_CONNECTIONS must be a whole number of connections from 1 to 936, not \"937\"",
         true},
        {"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "\"-1\"",
         "LIVE_MAX_CONNECTIONS_PER_ADDRESS must be a whole number of connections from 1 to 936, "
         "not \"-1\"",
         true},
        {"LIVE_ADDRESS", "\"127.0.0.1\"", "invalid socket address", true},
    };
    ASSERT_EQ(all.problems.size(), std::size(expected)) << everything(all);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].variable);
        EXPECT_EQ(all.problems[i].variable, expected[i].variable);
        EXPECT_EQ(all.problems[i].value, expected[i].value);
        EXPECT_EQ(all.problems[i].reason, expected[i].reason);
        EXPECT_EQ(all.problems[i].fails_start, expected[i].fails_start);
    }
    ASSERT_NE(all.start_failure(), nullptr);
    EXPECT_EQ(all.start_failure()->variable, "LIVE_LOG_FORMAT");
    EXPECT_EQ(all.settings.log_format, std::nullopt);

    // A URL the client cannot use fails the check, not the start.
    const SettingsRead unusable = read({{"ORIGIN", ""}, {"WS_URL", "http://x.test/"}});
    EXPECT_EQ(unusable.problems.size(), 1u);
    EXPECT_EQ(unusable.start_failure(), nullptr);
    // The first that fails the start comes after it.
    const SettingsRead later = read({{"WS_URL", "http://x.test/"}});
    ASSERT_NE(later.start_failure(), nullptr);
    EXPECT_EQ(later.start_failure()->variable, "ORIGIN");
}

TEST(ReadSettings, TheUpstreamUrlAfterTheClientsRules) {
    struct Row {
        const char* name;
        std::optional<std::string> ws_url;
        const char* shown_starts;           // the start of WS_URL's shown value
        std::vector<std::string> warnings;  // a part of each warning's reason
        const char* problem;                // a part of the one problem's reason; empty: none
    };
    const char* built_in = "the built-in upstream, negotiated: https://";
    // This build's built-in upstream is the placeholder that reaches nothing.
    const std::string nothing = "reaches nothing";
    const Row rows[] = {
        {"unset", std::nullopt, built_in, {nothing}, ""},
        {"empty", "", "empty: the built-in upstream", {nothing}, ""},
        {"relative", "/signalr/connect", "ignored (not an absolute URL", {"ignored", nothing}, ""},
        {"not UTF-8", "ws://a\xff/", "ignored (not valid UTF-8)", {"ignored", nothing}, ""},
        {"ws",
         "ws://127.0.0.1:9000/signalr/connect?x=1",
         "\"ws://127.0.0.1:9000/signalr/connect?x=********\", used as it is",
         {},
         ""},
        {"wss",
         "wss://timing.test/connect",
         "\"wss://timing.test/connect\", used as it is",
         {},
         ""},
        {"https",
         "https://timing.test/connect",
         "\"https://timing.test/connect\" (unusable)",
         {},
         "not https:"},
        {"a host and port without scheme",
         "localhost:9000",
         "\"localhost:9000\" (unusable)",
         {},
         "not localhost:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Vars vars = {{"ORIGIN", "http://a.test"}};
        if (row.ws_url) {
            vars["WS_URL"] = *row.ws_url;
        }
        const SettingsRead r = read(vars);
        const ShownSetting* url = shown(r, "WS_URL");
        ASSERT_NE(url, nullptr);
        EXPECT_TRUE(url->value.starts_with(row.shown_starts)) << url->value;
        EXPECT_EQ(url->set, row.ws_url.has_value());
        ASSERT_EQ(r.warnings.size(), row.warnings.size()) << everything(r);
        for (std::size_t i = 0; i < row.warnings.size(); ++i) {
            EXPECT_EQ(r.warnings[i].variable, "WS_URL");
            EXPECT_NE(r.warnings[i].reason.find(row.warnings[i]), std::string::npos)
                << r.warnings[i].reason;
        }
        if (*row.problem == '\0') {
            EXPECT_TRUE(r.problems.empty()) << everything(r);
        } else {
            ASSERT_EQ(r.problems.size(), 1u) << everything(r);
            EXPECT_NE(r.problems[0].reason.find(row.problem), std::string::npos)
                << r.problems[0].reason;
            EXPECT_FALSE(r.problems[0].fails_start);
        }
    }
}

TEST(ReadSettings, OriginEntriesThatMatchNoBrowserAreWarnedOf) {
    struct Row {
        const char* origin;
        std::vector<std::string> origins;   // the policy's entries
        std::vector<std::string> warnings;  // the start of each warning's reason
    };
    const Row rows[] = {
        {"http://a.test;https://b.test:8443", {"http://a.test", "https://b.test:8443"}, {}},
        {"null", {"null"}, {}},
        {"", {""}, {}},  // no origin allowed, as meant
        {"http://a.test/", {"http://a.test/"}, {"entry 1 \"http://a.test/\" matches no browser"}},
        {"http://a.test; http://b.test",
         {"http://a.test", " http://b.test"},
         {"entry 2 \" http://b.test\" matches no browser"}},
        {"HTTP://A.test", {"HTTP://A.test"}, {"entry 1 \"HTTP://A.test\" matches no browser"}},
        {"a.test", {"a.test"}, {"entry 1 \"a.test\" matches no browser"}},
        {"http://a.test;", {"http://a.test", ""}, {"entry 2 is empty"}},
        {"http://a\x01.test;http://b.test",
         {"http://b.test"},
         {"entry 1 \"http://a\\u{1}.test\" is dropped"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.origin);
        const SettingsRead r = read({{"ORIGIN", row.origin}, {"WS_URL", "ws://127.0.0.1:1/"}});
        EXPECT_TRUE(r.problems.empty()) << everything(r);
        EXPECT_EQ(r.settings.cors.origins, row.origins);
        ASSERT_EQ(r.warnings.size(), row.warnings.size()) << everything(r);
        for (std::size_t i = 0; i < row.warnings.size(); ++i) {
            EXPECT_TRUE(r.warnings[i].reason.starts_with(row.warnings[i])) << r.warnings[i].reason;
            EXPECT_EQ(r.warnings[i].variable, "ORIGIN");
        }
    }
}

TEST(ReadSettings, NoSecretInAnythingShown) {
    const Vars secrets[] = {
        {{"WS_URL", "wss://user:hunter2@timing.test/connect?token=hunter2"}},
        {{"WS_URL", "ws://hunter2@timing.test/"}},
        {{"WS_URL", "https://user:hunter2@timing.test/"}},  // a problem
        {{"WS_URL", "user:hunter2@timing.test"}},           // no absolute URL: a warning
        {{"https_proxy", "http://user:hunter2@proxy.test:3128"}},
        {{"HTTP_PROXY", "user:hunter2@proxy.test:3128"}},
        {{"ALL_PROXY", "socks5h://hunter2@proxy.test"}},
        {{"LIVE_NATS_URL", "nats://user:hunter2@n1.test:4222,nats://user:hunter2@n2.test"}},
        {{"LIVE_NATS_URL", "nats://user:hunter2@n1.test:0"}},  // a problem
    };
    for (Vars vars : secrets) {
        SCOPED_TRACE(vars.begin()->second);
        vars["ORIGIN"] = "http://a.test";
        const std::string text = everything(read(vars));
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_NE(text.find("********"), std::string::npos) << text;
    }
}

TEST(ReadSettings, TheFleet) {
    struct Row {
        const char* nats_url;              // nullptr: unset
        const char* fleet;                 // nullptr: unset
        std::vector<std::string> servers;  // empty: alone
        const char* name;
        const char* problem;  // nullptr: none
    };
    const Row rows[] = {
        {nullptr, nullptr, {}, "", nullptr},
        {"", "edge", {}, "", nullptr},
        {"nats://127.0.0.1:4222", nullptr, {"nats://127.0.0.1:4222"}, "live", nullptr},
        {" nats://a.test , nats://[::1]:4223,nats://u:p@b.test:1 ",
         "eu-1_b",
         {"nats://a.test", "nats://[::1]:4223", "nats://u:p@b.test:1"},
         "eu-1_b",
         nullptr},
        {"http://a.test:4222",
         nullptr,
         {},
         "",
         "LIVE_NATS_URL has a URL that does not start with nats://: \"http://a.test:4222\""},
        {"nats://a.test:4222,", nullptr, {}, "", "an empty URL"},
        {"nats://:4222", nullptr, {}, "", "without a host"},
        {"nats://a.test:65536", nullptr, {}, "", "port is not a number"},
        {"nats://a.test:42x", nullptr, {}, "", "port is not a number"},
        {"nats://a.test/x", nullptr, {}, "", "more than nats://host:port"},
        {"nats://a.test",
         "a.b",
         {},
         "",
         "LIVE_FLEET must be 1 to 32 letters, digits, \"-\" or \"_\", not \"a.b\""},
        {"nats://a.test",
         "x23456789012345678901234567890123",
         {},
         "",
         "LIVE_FLEET must be 1 to 32"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.nats_url ? row.nats_url : "unset") + " / " +
                     (row.fleet ? row.fleet : "unset"));
        Vars vars{{"ORIGIN", "http://a.test"}};
        if (row.nats_url != nullptr) {
            vars["LIVE_NATS_URL"] = row.nats_url;
        }
        if (row.fleet != nullptr) {
            vars["LIVE_FLEET"] = row.fleet;
        }
        const SettingsRead r = read(vars);
        if (row.problem != nullptr) {
            ASSERT_NE(r.start_failure(), nullptr);
            EXPECT_NE(r.start_failure()->reason.find(row.problem), std::string::npos)
                << r.start_failure()->reason;
            continue;
        }
        EXPECT_EQ(r.start_failure(), nullptr);
        if (row.servers.empty()) {
            EXPECT_FALSE(r.settings.fleet);
            continue;
        }
        ASSERT_TRUE(r.settings.fleet);
        EXPECT_EQ(r.settings.fleet->servers, row.servers);
        EXPECT_EQ(r.settings.fleet->name, row.name);
        // The history's age sets how long the stream keeps messages.
        ASSERT_NE(shown(r, "LIVE_HISTORY_SECONDS"), nullptr);
        EXPECT_NE(shown(r, "LIVE_HISTORY_SECONDS")->value.find("the fleet's stream"),
                  std::string::npos);
    }
}

TEST(MaskCredentials, OnlyTheUserInformationOfTheAuthority) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://proxy.test:3128", "http://proxy.test:3128"},
        {"http://u:p@proxy.test:3128", "http://********@proxy.test:3128"},
        {"u:p@proxy.test:3128", "********@proxy.test:3128"},
        {"http://proxy.test/a@b", "http://proxy.test/a@b"},
        {"http://a@b@proxy.test", "http://********@proxy.test"},
        {"proxy.test", "proxy.test"},
        {"", ""},
    };
    for (const auto& [text, masked] : rows) {
        EXPECT_EQ(mask_credentials(text), masked) << text;
    }
}

TEST(ReadSettings, ShowsEachSettingOnceAndSaysWhichAreDefaults) {
    const SettingsRead r = read({{"ORIGIN", "http://a.test"}, {"LIVE_WRITE_TIMEOUT", "9"}});
    for (const char* variable : {"LIVE_LOG_FORMAT", "LIVE_LOG", "NO_COLOR", "LIVE_ADDRESS",
                                 "METRICS_ADDRESS", "WS_URL", "ORIGIN", "LIVE_WRITE_TIMEOUT",
                                 "LIVE_MAX_CONNECTIONS", "LIVE_MAX_CONNECTIONS_PER_ADDRESS"}) {
        SCOPED_TRACE(variable);
        EXPECT_EQ(std::count_if(r.shown.begin(), r.shown.end(),
                                [&](const ShownSetting& s) { return s.variable == variable; }),
                  1);
    }
    EXPECT_TRUE(shown(r, "ORIGIN")->set);
    EXPECT_EQ(shown(r, "LIVE_WRITE_TIMEOUT")->value, "9 s");
    EXPECT_FALSE(shown(r, "LIVE_ADDRESS")->set);
    EXPECT_EQ(shown(r, "LIVE_MAX_CONNECTIONS")->value,
              "936 (at most 936: the descriptor limit 1000 less 64)");
    // Proxies and the trust store only when set.
    EXPECT_EQ(shown(r, "HTTPS_PROXY"), nullptr);
    EXPECT_EQ(shown(r, "SSL_CERT_FILE"), nullptr);
}

}  // namespace
}  // namespace live
