// The negotiate request against the replay upstream on loopback.
#include <exception>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "log/capture.hpp"
#include "redirector.hpp"
#include "replay/server.hpp"
#include "test_support/certificates.hpp"

namespace {

using namespace std::chrono_literals;
using client_test::run;
using client_test::settings_for;

const std::string negotiate_query =
    "clientProtocol=1.5&connectionData=%5B%7B+%22name%22%3A+%22Streaming%22+%7D%5D";

client::Result<client::Negotiation> negotiate(const replay::Server& server,
                                              client::UpstreamSettings settings) {
    (void)server;
    return run(client::negotiate(std::move(settings)));
}

TEST(Negotiate, RequestAsSentAndCredentialsTaken) {
    replay::Server server(replay::Options{});
    auto result = negotiate(server, settings_for(server.base(), false));
    ASSERT_TRUE(result) << result.error().debug();

    replay::Received received = server.received();
    ASSERT_EQ(received.negotiate_heads.size(), 1u);
    EXPECT_EQ(received.negotiate_heads[0], "GET /signalr/negotiate?" + negotiate_query +
                                               " HTTP/1.1\r\n"
                                               "Host: 127.0.0.1:" +
                                               std::to_string(server.port()) +
                                               "\r\n"
                                               "accept: */*\r\n\r\n");
    EXPECT_EQ(result.value().token, received.tokens[0]);
    EXPECT_NE(result.value().token.find_first_of("+/="), std::string::npos);
    // The whole first set-cookie value, attributes included; the second is ignored.
    EXPECT_EQ(result.value().cookie, received.cookies[0]);
    EXPECT_NE(result.value().cookie.find("; Path=/; HttpOnly"), std::string::npos);
    EXPECT_EQ(result.value().cookie.find("SameSite"), std::string::npos);
}

// A C1 control character in the response (here U+0085, a line break to some
// terminals) reaches the log line as a JSON escape.
TEST(Negotiate, ResponseLogLineHoldsNoControlCharacter) {
    replay::Options options;
    options.negotiate_body =
        "{\"ConnectionToken\":\"t\",\"Note\":\"a\xc2\x85"
        "b\\u009b\"}";
    replay::Server server(std::move(options));
    std::vector<logging::Capture::Line> lines;
    {
        logging::Capture capture("client=trace");
        auto result = negotiate(server, settings_for(server.base(), false));
        ASSERT_TRUE(result) << result.error().debug();
        lines = capture.lines();
    }
    bool logged = false;
    for (const logging::Capture::Line& line : lines) {
        if (line.message == "negotiation response") {
            logged = true;
            EXPECT_NE(line.text.find(R"("Note":"a\u0085b\u009b")"), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find("\xc2\x85"), std::string::npos);
            EXPECT_EQ(line.text.find("\xc2\x9b"), std::string::npos);
        }
    }
    EXPECT_TRUE(logged);
}

TEST(Negotiate, TwoNegotiationsShareNothing) {
    replay::Server server(replay::Options{});
    auto first = negotiate(server, settings_for(server.base(), false));
    auto second = negotiate(server, settings_for(server.base(), false));
    ASSERT_TRUE(first && second);
    replay::Received received = server.received();
    ASSERT_EQ(received.negotiate_heads.size(), 2u);
    // No cookie from the first answer travels with the second request.
    EXPECT_EQ(received.negotiate_heads[0], received.negotiate_heads[1]);
    EXPECT_NE(first.value().token, second.value().token);
    EXPECT_NE(first.value().cookie, second.value().cookie);
    EXPECT_EQ(second.value().token, received.tokens[1]);
}

struct Answer {
    const char* name;
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::optional<std::vector<std::string>> set_cookies;
    // Expected: a token and cookie, or the kind of error.
    std::optional<std::string> token;
    std::optional<std::string> cookie;
    std::optional<client::Error::Kind> error;
};

class NegotiateAnswer : public testing::TestWithParam<Answer> {};

TEST_P(NegotiateAnswer, Outcome) {
    const Answer& a = GetParam();
    replay::Options options;
    options.negotiate_status = a.status;
    options.negotiate_body = a.body;
    options.negotiate_content_type = a.content_type;
    options.set_cookies = a.set_cookies;
    replay::Server server(std::move(options));
    auto result = negotiate(server, settings_for(server.base(), false));
    if (a.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), *a.error) << result.error().debug();
        return;
    }
    ASSERT_TRUE(result) << result.error().debug();
    if (a.token) {
        EXPECT_EQ(result.value().token, *a.token);
    }
    if (a.cookie) {
        EXPECT_EQ(result.value().cookie, *a.cookie);
    }
}

const std::vector<std::string> one_cookie{"a=1"};
using Kind = client::Error::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiateAnswer,
    testing::Values(
        Answer{"status_500_with_json",
               500,
               R"({"ConnectionToken":"t500"})",
               {},
               one_cookie,
               "t500",
               "a=1",
               {}},
        Answer{"html_page",
               200,
               "<html><body>busy</body></html>",
               "text/html",
               one_cookie,
               {},
               {},
               Kind::json},
        Answer{"empty_body", 200, "", {}, one_cookie, {}, {}, Kind::json},
        Answer{"token_missing", {}, R"({"Url":"/signalr"})", {}, one_cookie, "", "a=1", {}},
        Answer{"token_null", {}, R"({"ConnectionToken":null})", {}, one_cookie, "", {}, {}},
        Answer{"token_number", {}, R"({"ConnectionToken":12})", {}, one_cookie, "", {}, {}},
        Answer{"body_is_array", {}, R"(["x"])", {}, one_cookie, "", {}, {}},
        Answer{"no_set_cookie",
               {},
               R"({"ConnectionToken":"t"})",
               {},
               std::vector<std::string>{},
               "t",
               "",
               {}},
        Answer{"cookie_with_byte_above_126",
               {},
               R"({"ConnectionToken":"t"})",
               {},
               std::vector<std::string>{"a=\xc3\xa9; Path=/"},
               "t",
               "",
               {}},
        Answer{"cookie_with_tab_kept",
               {},
               R"({"ConnectionToken":"t"})",
               {},
               std::vector<std::string>{"a=1;\tPath=/"},
               "t",
               "a=1;\tPath=/",
               {}},
        Answer{"latin1_charset_decoded",
               {},
               "{\"ConnectionToken\":\"caf\xe9\"}",
               "application/json; charset=ISO-8859-1",
               one_cookie,
               "caf\xc3\xa9",
               {},
               {}},
        Answer{"byte_order_mark_skipped",
               {},
               "\xEF\xBB\xBF{\"ConnectionToken\":\"t\"}",
               {},
               one_cookie,
               "t",
               {},
               {}},
        Answer{"byte_order_mark_with_utf8_charset",
               {},
               "\xEF\xBB\xBF{\"ConnectionToken\":\"t\"}",
               "application/json; charset=utf-8",
               one_cookie,
               "t",
               {},
               {}},
        Answer{"byte_order_mark_in_utf16le",
               {},
               std::string("\xFF\xFE{\0}\0", 6),
               "application/json; charset=UTF-16LE",
               one_cookie,
               "",
               {},
               {}},
        Answer{"second_byte_order_mark_is_no_json",
               {},
               "\xEF\xBB\xBF\xEF\xBB\xBF{}",
               {},
               one_cookie,
               {},
               {},
               Kind::json},
        Answer{"invalid_utf8_replaced",
               {},
               "{\"ConnectionToken\":\"a\xff\"}",
               {},
               one_cookie,
               "a\xef\xbf\xbd",
               {},
               {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Negotiate, ABodyThatStallsIsGivenUp) {
    struct Row {
        std::chrono::milliseconds gap;  // between the body's three pieces
        bool fails;
    };
    for (const Row& row : {Row{400ms, true}, Row{50ms, false}}) {
        replay::Options options;
        options.faults.negotiate_body_delay = row.gap;
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), false);
        settings.negotiate_body_stall_limit = 200ms;
        auto result = negotiate(server, settings);
        EXPECT_EQ(!result, row.fails) << row.gap.count();
        if (row.fails) {
            EXPECT_EQ(result.error().display(), "negotiation HTTP response body stalled");
        }
    }
}

// A JSON body of exactly `size` bytes with a token.
std::string body_of_size(std::size_t size) {
    const std::string head = R"({"ConnectionToken":"t","Pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Negotiate, BodyOfAtMostOneMebibyte) {
    for (std::size_t size : {std::size_t{1024 * 1024}, std::size_t{1024 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        replay::Options options;
        options.negotiate_body = body_of_size(size);
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), false);
        EXPECT_EQ(settings.negotiate_body_limit, 1024u * 1024u);
        auto result = negotiate(server, settings);
        if (size <= 1024 * 1024) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(result.value().token, "t");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "negotiation HTTP response body too large");
            EXPECT_EQ(result.error().kind(), client::Error::Kind::http);
        }
    }
}

// The negotiation limit covers the head and the body together.
TEST(Negotiate, WholeNegotiationWithinItsLimit) {
    struct Row {
        const char* name;
        std::chrono::milliseconds head_delay;
        std::chrono::milliseconds body_gap;  // between the body's three pieces
        std::chrono::milliseconds limit;
        bool fails;
    };
    EXPECT_EQ(client::UpstreamSettings{}.negotiate_limit, 30s);
    for (const Row& row : {Row{"slow_body", 0ms, 150ms, 200ms, true},
                           Row{"late_head_within_head_limit", 400ms, 0ms, 200ms, true},
                           Row{"head_and_body_in_time", 50ms, 50ms, 2000ms, false}}) {
        SCOPED_TRACE(row.name);
        replay::Options options;
        options.faults.negotiate_delay = row.head_delay;
        options.faults.negotiate_body_delay = row.body_gap;
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), false);
        settings.negotiate_limit = row.limit;
        const auto started = std::chrono::steady_clock::now();
        auto result = negotiate(server, settings);
        if (row.fails) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "negotiation timed out");
            EXPECT_EQ(result.error().kind(), client::Error::Kind::timeout);
            EXPECT_LT(std::chrono::steady_clock::now() - started, row.limit + 1s);
        } else {
            ASSERT_TRUE(result) << result.error().debug();
        }
    }
}

// Each failed negotiation is one ERROR line of the supervisor, then the pause.
TEST(Negotiate, FailuresAreLoggedAndRetriedAfterThePause) {
    struct Row {
        const char* name;
        replay::Options options;
        void (*adjust)(client::UpstreamSettings&);
        const char* err;
    };
    replay::Options too_large;
    too_large.negotiate_body = body_of_size(4096);
    replay::Options trickling;
    trickling.faults.negotiate_body_delay = 300ms;
    const Row rows[] = {
        {"body_too_large", too_large,
         [](client::UpstreamSettings& s) { s.negotiate_body_limit = 1024; },
         R"(Http { message: "negotiation HTTP response body too large", source: "limit 1024 bytes" })"},
        {"too_slow", trickling, [](client::UpstreamSettings& s) { s.negotiate_limit = 100ms; },
         R"(Timeout { message: "negotiation timed out" })"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        replay::Server server(row.options);
        client::UpstreamSettings settings = settings_for(server.base(), false);
        row.adjust(settings);
        logging::Capture capture("error");
        const client_test::Times begun = client_test::supervise(settings, 2, 50ms);
        ASSERT_GE(begun.size(), 3u);
        // The lines of the attempts that ended before the supervisor was stopped.
        auto lines = capture.lines();
        ASSERT_GE(lines.size(), 2u);
        lines.resize(2);
        for (const auto& line : lines) {
            EXPECT_EQ(line.level, logging::Level::error);
            EXPECT_EQ(line.target, "client::manager");
            EXPECT_EQ(line.message, "error occored starting the client, restarting");
            ASSERT_EQ(line.fields.size(), 1u);
            EXPECT_EQ(line.fields[0], (std::pair<std::string, std::string>("err", row.err)));
        }
        for (std::size_t i = 1; i < begun.size(); ++i) {
            EXPECT_GE(begun[i] - begun[i - 1], 50ms);
        }
        EXPECT_GE(server.received().negotiate_heads.size(), 2u);
    }
}

TEST(Negotiate, HeadLimit) {
    struct Row {
        const char* name;
        replay::Faults faults;
        bool fails;
    };
    replay::Faults late_head;
    late_head.negotiate_delay = 3s;
    replay::Faults never;
    never.negotiate = replay::NegotiateFault::never;
    replay::Faults slow_body;  // head at once, then three pieces 150 ms apart
    slow_body.negotiate_body_delay = 150ms;
    for (const Row& row : {Row{"late_head", late_head, true}, Row{"never", never, true},
                           Row{"slow_body", slow_body, false}}) {
        SCOPED_TRACE(row.name);
        replay::Options options;
        options.faults = row.faults;
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), false);
        settings.negotiate_head_limit = 200ms;
        auto result = negotiate(server, settings);
        if (row.fails) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "negotiation HTTP request timed out");
            EXPECT_EQ(result.error().kind(), client::Error::Kind::timeout);
        } else {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(result.value().token, server.received().tokens.at(0));
        }
    }
}

TEST(Negotiate, RedirectsFollowedUpToTen) {
    for (std::size_t redirects : {3u, 10u, 11u}) {
        SCOPED_TRACE(redirects);
        replay::Options options;
        options.redirects = redirects;
        replay::Server server(std::move(options));
        auto result = negotiate(server, settings_for(server.base(), false));
        if (redirects <= 10) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(server.received().negotiate_heads.size(), redirects + 1);
            EXPECT_EQ(result.value().token, server.received().tokens.at(0));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), client::Error::Kind::http);
        }
    }
}

// The negotiate URL at a replay server, by its scheme: a redirect's target.
std::string negotiate_url(const char* scheme, const replay::Server& server) {
    return std::string(scheme) + "://" + server.base() + "/negotiate?" + negotiate_query;
}

replay::Options tls_options(const live::test::TestCertificates& certs) {
    replay::Options options;
    options.cert_file = certs.cert_file();
    options.key_file = certs.key_file();
    return options;
}

// A redirect that leaves https is never followed, however its target is
// written and however many hops come before it; every other one is.
TEST(Negotiate, ARedirectFromHttpsToHttpIsRefused) {
    live::test::TestCertificates certs;
    replay::Server plain(replay::Options{});
    replay::Server secure(tls_options(certs));
    const std::string plain_host = "127.0.0.1:" + std::to_string(plain.port());
    const std::string masked_query = "?clientProtocol=********&connectionData=********";
    struct Row {
        const char* name;
        bool secure_start;      // the first hop is https
        std::string location;   // where the first hop sends the request
        bool via_second_https;  // a second https hop stands between them
        // Empty: the negotiation succeeds with the token of `secure` or `plain`.
        std::string refused;
        bool token_from_secure;
    };
    const Row rows[] = {
        {"https_to_http", true, negotiate_url("http", plain), false,
         "refused the negotiation's redirect from https to http://" + plain_host +
             "/signalr/negotiate" + masked_query,
         false},
        {"https_to_http_upper_case", true, "HTTP://" + plain_host + "/signalr/negotiate", false,
         "refused the negotiation's redirect from https to http://" + plain_host +
             "/signalr/negotiate",
         false},
        {"https_to_http_after_a_vertical_tab", true, "\v" + negotiate_url("http", plain), false,
         "refused the negotiation's redirect from https to http://" + plain_host +
             "/signalr/negotiate" + masked_query,
         false},
        {"https_to_http_secrets_hidden", true,
         "http://user:secret@" + plain_host + "/x?token=abc&flag#frag", false,
         "refused the negotiation's redirect from https to http://********@" + plain_host +
             "/x?token=********&flag",
         false},
        {"https_to_https_to_http", true, negotiate_url("http", plain), true,
         "refused the negotiation's redirect from https to http://" + plain_host +
             "/signalr/negotiate" + masked_query,
         false},
        {"http_to_https_to_http", false, negotiate_url("http", plain), true,
         "refused the negotiation's redirect from https to http://" + plain_host +
             "/signalr/negotiate" + masked_query,
         false},
        {"https_to_https", true, negotiate_url("https", secure), false, "", true},
        {"https_to_scheme_relative", true,
         "//127.0.0.1:" + std::to_string(secure.port()) + "/signalr/negotiate?" + negotiate_query,
         false, "", true},
        {"http_to_https", false, negotiate_url("https", secure), false, "", true},
        {"http_to_http", false, negotiate_url("http", plain), false, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t plain_before = plain.received().negotiate_heads.size();
        const std::size_t secure_before = secure.received().negotiate_heads.size();
        std::string location = row.location;
        std::optional<client_test::Redirector> second;
        if (row.via_second_https) {
            second.emplace(
                client_test::Redirector::Options{location, certs.cert_file(), certs.key_file()});
            location = "https://" + second->base() + "/negotiate";
        }
        client_test::Redirector first(
            client_test::Redirector::Options{location, row.secure_start ? certs.cert_file() : "",
                                             row.secure_start ? certs.key_file() : ""});
        client::UpstreamSettings settings = settings_for(first.base(), row.secure_start);
        settings.trust.ca_file = certs.ca_file();
        auto result = run(client::negotiate(std::move(settings)));
        EXPECT_EQ(first.requests(), 1u);
        if (second) {
            EXPECT_EQ(second->requests(), 1u);
        }
        const std::size_t plain_heads = plain.received().negotiate_heads.size() - plain_before;
        const std::size_t secure_heads = secure.received().negotiate_heads.size() - secure_before;
        if (!row.refused.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), client::Error::Kind::http);
            EXPECT_EQ(result.error().display(), row.refused);
            EXPECT_EQ(result.error().debug().find("secret"), std::string::npos);
            EXPECT_EQ(result.error().debug().find("abc"), std::string::npos);
            EXPECT_EQ(plain_heads, 0u);  // nothing went out in clear text
            continue;
        }
        ASSERT_TRUE(result) << result.error().debug();
        const replay::Server& answered = row.token_from_secure ? secure : plain;
        EXPECT_EQ(row.token_from_secure ? secure_heads : plain_heads, 1u);
        EXPECT_EQ(result.value().token, answered.received().tokens.back());
    }
}

// The refusal fails the attempt like any failed negotiation: one ERROR line
// of the supervisor naming the redirect, then the pause.
TEST(Negotiate, ARefusedRedirectIsLoggedAndRetriedAfterThePause) {
    live::test::TestCertificates certs;
    replay::Server plain(replay::Options{});
    client_test::Redirector redirector(client_test::Redirector::Options{
        negotiate_url("http", plain), certs.cert_file(), certs.key_file()});
    client::UpstreamSettings settings = settings_for(redirector.base(), true);
    settings.trust.ca_file = certs.ca_file();
    logging::Capture capture("error");
    const client_test::Times begun = client_test::supervise(settings, 2, 50ms);
    ASSERT_GE(begun.size(), 3u);
    for (std::size_t i = 1; i < begun.size(); ++i) {
        EXPECT_GE(begun[i] - begun[i - 1], 50ms);
    }
    auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    lines.resize(2);
    const std::string err =
        "Http { message: \"refused the negotiation's redirect from https to "
        "http://127.0.0.1:" +
        std::to_string(plain.port()) +
        "/signalr/negotiate?clientProtocol=********&connectionData=********\" }";
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, logging::Level::error);
        EXPECT_EQ(line.target, "client::manager");
        EXPECT_EQ(line.message, "error occored starting the client, restarting");
        ASSERT_EQ(line.fields.size(), 1u);
        EXPECT_EQ(line.fields[0], (std::pair<std::string, std::string>("err", err)));
    }
    EXPECT_TRUE(plain.received().negotiate_heads.empty());
}

// A stop of the supervisor while it waits for an upstream that never
// answers ends the attempt at once: the negotiation's thread is woken and
// joined (its connection closed), the connect steps cancelled, long before
// any of their limits.
TEST(Negotiate, AStopDuringAnAttemptEndsItAtOnce) {
    struct Row {
        const char* name;
        replay::Faults faults;
        bool (*waiting)(const replay::Received&);  // the attempt is under way
    };
    replay::Faults negotiation_never;
    negotiation_never.negotiate = replay::NegotiateFault::never;
    replay::Faults upgrade_never;
    upgrade_never.upgrade = replay::UpgradeFault::never;
    const Row rows[] = {
        {"negotiation_never_answered", negotiation_never,
         [](const replay::Received& r) { return r.negotiate_heads.size() == 1; }},
        {"upgrade_never_answered", upgrade_never,
         [](const replay::Received& r) { return r.upgrade_heads.size() == 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        replay::Options options;
        options.faults = row.faults;
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), false);
        settings.negotiate_head_limit = 60s;
        settings.negotiate_limit = 60s;
        settings.connect_limit = 60s;

        namespace asio = boost::asio;
        asio::io_context io;
        client::supervisor::Options supervisor_options;
        supervisor_options.pause = 1ms;
        supervisor_options.connect = client::supervisor::upstream_connect(std::move(settings));
        client::supervisor::Supervisor supervisor(io.get_executor(), std::move(supervisor_options));
        asio::cancellation_signal stop;
        bool ended = false;
        asio::co_spawn(io, supervisor.run(),
                       asio::bind_cancellation_slot(
                           stop.slot(), [&ended](const std::exception_ptr&) { ended = true; }));
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!row.waiting(server.received()) && std::chrono::steady_clock::now() < give_up) {
            io.run_one_for(10ms);
        }
        ASSERT_TRUE(row.waiting(server.received()));

        const auto stopped = std::chrono::steady_clock::now();
        stop.emit(asio::cancellation_type::terminal);
        supervisor.close();
        while (!ended && std::chrono::steady_clock::now() < stopped + 10s) {
            io.run_one_for(10ms);
        }
        EXPECT_TRUE(ended);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
        // Nothing left of the attempt holds a connection to the upstream.
        EXPECT_TRUE(server.wait_for(
            [](const replay::Received& r) {
                return r.closed_connections == r.negotiate_heads.size() + r.upgrade_heads.size();
            },
            1s));
    }
}

TEST(Negotiate, ConnectionRefusedIsAnHttpError) {
    std::string base;
    {
        replay::Server gone(replay::Options{});
        base = gone.base();
    }
    auto result = run(client::negotiate(settings_for(base, false)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), client::Error::Kind::http);
}

TEST(Negotiate, HttpsTrustsTheStoreOfTheSettings) {
    live::test::TestCertificates certs;
    replay::Options options;
    options.cert_file = certs.cert_file();
    options.key_file = certs.key_file();
    replay::Server server(std::move(options));
    {
        client::UpstreamSettings settings = settings_for(server.base(), true);
        settings.trust.ca_file = certs.ca_file();
        settings.trust.ca_dir = certs.folder().string();
        auto result = negotiate(server, settings);
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_EQ(result.value().token, server.received().tokens.at(0));
    }
    {
        // The server's certificate as its own CA file does not make it trusted.
        client::UpstreamSettings settings = settings_for(server.base(), true);
        settings.trust.ca_file = certs.cert_file();
        settings.trust.ca_dir = certs.folder().string();
        auto result = negotiate(server, settings);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), client::Error::Kind::http);
    }
}

TEST(Negotiate, ProxiesOfTheSettings) {
    replay::Server proxy(replay::Options{});
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Nothing listens at the target; only a request through the proxy succeeds.
    const std::string target = "127.0.0.1:1/signalr";
    struct Row {
        const char* name;
        client::Proxies proxies;
        bool through_proxy;
    };
    const Row rows[] = {
        {"http_proxy", {.http = proxy_url}, true},
        {"all_proxy", {.all = proxy_url}, true},
        {"empty_http_proxy_falls_back_to_all", {.http = "", .all = proxy_url}, true},
        {"no_proxy_bypasses", {.http = proxy_url, .no_proxy = "127.0.0.1"}, false},
        {"https_proxy_not_for_http", {.https = proxy_url}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client::UpstreamSettings settings = settings_for(target, false);
        settings.proxies = row.proxies;
        std::size_t before = proxy.received().negotiate_heads.size();
        auto result = run(client::negotiate(std::move(settings)));
        replay::Received received = proxy.received();
        if (row.through_proxy) {
            ASSERT_TRUE(result) << result.error().debug();
            ASSERT_EQ(received.negotiate_heads.size(), before + 1);
            EXPECT_EQ(received.negotiate_heads.back().rfind(
                          "GET http://127.0.0.1:1/signalr/negotiate?" + negotiate_query, 0),
                      0u);
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(received.negotiate_heads.size(), before);
        }
    }
}

}  // namespace
