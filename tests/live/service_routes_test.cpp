/*
 * Checks the plain answers of the service: CORS headers, routing by path and method, and the
 * driver list read from the live state. Each request goes through the complete handler chain in
 * process, with no socket, and comes back as an Answer holding status, body and headers. State is
 * supplied by a TestFeed, which has to outlive the requests made on it and can be broken and
 * mended by publishing. Most tests are tables of cases, with a service built anew for each row.
 */
#include <gtest/gtest.h>

#include "cors.hpp"
#include "log/capture.hpp"
#include "routes/drivers.hpp"
#include "routes/routes.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

using namespace live::test;

// Headers are added in the order given and none is supplied by default, so a test controls exactly
// what the service sees.
http::Request get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string method = "GET") {
    http::Request request(std::move(method), std::move(target));
    for (auto& [name, value] : headers) {
        request.headers.add(name, value);
    }
    return request;
}

struct Answer {
    unsigned status;
    std::string body;
    http::Headers headers;
};

Answer ask(http::Handler handler, http::Request request) {
    asio::io_context io;
    auto response = run(io, call(std::move(handler), std::move(request)));
    // ASSERT_TRUE needs a function returning void, so a timeout is recorded here and an empty
    // Answer returned; its status 0 then fails the caller's checks too.
    EXPECT_TRUE(response);
    if (!response) {
        return {};
    }
    return {response->status, response->body.bytes(), response->headers};
}

// value() throws when the list is refused, so a bad list in a test fails at once instead of
// running with no policy.
CorsPolicy policy(std::string_view origin) {
    return cors_policy_from(origin).value();
}

// Compared as a whole, so both the order and the spacing of the names matter. The tests expect it
// on 404 and 405 answers as well.
constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

TEST(CorsTest, ParsesTheOriginList) {
    struct Case {
        std::string_view origin;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"http://a.test", {"http://a.test"}},
        {"http://a.test;http://b.test", {"http://a.test", "http://b.test"}},
        {"http://a.test; http://b.test", {"http://a.test", " http://b.test"}},
        {"", {""}},
        {";;", {"", "", ""}},
        {"http://a.test;", {"http://a.test", ""}},
        {"http://a.test;bad\x01;http://\xc3\xa9.test", {"http://a.test", "http://\xc3\xa9.test"}},
        {"a\tb", {"a\tb"}},
        {"x\x7fy;z", {"z"}},
    };
    for (const auto& c : cases) {
        auto parsed = cors_policy_from(c.origin);
        ASSERT_TRUE(parsed) << c.origin;
        EXPECT_EQ(parsed->origins, c.entries) << c.origin;
    }
}

TEST(CorsTest, AWildcardEntryFailsStartUp) {
    for (std::string_view origin : {"*", "http://a.test;*", "*;"}) {
        EXPECT_FALSE(cors_policy_from(origin)) << origin;
    }
    // With its leading space this entry is not exactly "*", so it is an ordinary origin that
    // merely looks like a wildcard.
    EXPECT_TRUE(cors_policy_from(" *"));
}

TEST(CorsTest, AllowsOnlyListedOriginsByteForByte) {
    TestFeed feed;
    auto& app = feed.app;
    struct Case {
        std::string_view origin_list;
        std::optional<std::string> origin;
        bool allowed;
    };
    // An untrimmed entry matches only an origin with the same leading space. An empty list still
    // holds one empty entry, which is why an empty origin header is allowed there.
    const Case cases[] = {
        {"http://a.test;http://b.test", "http://a.test", true},
        {"http://a.test;http://b.test", "http://b.test", true},
        {"http://a.test; http://b.test", "http://b.test", false},
        {"http://a.test; http://b.test", " http://b.test", true},
        {"http://a.test", "http://A.test", false},
        {"http://a.test", "http://a.test/", false},
        {"http://a.test", "http://c.test", false},
        {"http://a.test", std::nullopt, false},
        {"", "", true},
        {"", "http://a.test", false},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // No header at all is a different case from an empty one, so it is left out rather than
        // sent empty.
        if (c.origin) {
            headers.emplace_back("origin", *c.origin);
        }
        Answer a =
            ask(routes::make_service(app, policy(c.origin_list)), get("/api/health", headers));
        // An origin that is not listed still gets its answer; only the allow-origin header is
        // withheld, and enforcing that is up to the browser.
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.headers.find("access-control-allow-origin").has_value(), c.allowed)
            << c.origin_list << " / " << c.origin.value_or("(none)");
        if (c.allowed) {
            // The answer names the one origin that asked, not the configured list.
            EXPECT_EQ(a.headers.find("access-control-allow-origin"), *c.origin);
        }
        EXPECT_EQ(a.headers.find("vary"), vary_value);
        EXPECT_FALSE(a.headers.contains("access-control-allow-credentials"));
    }
}

TEST(RouterTest, AnswersEveryPathAndMethod) {
    TestFeed feed(R"({"driverList":{}})");
    auto& app = feed.app;
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
        std::optional<std::string> allow;
    };
    // The query is cut off before matching, while case and a trailing slash count. The path is
    // decided before the method: POST to an unknown path is 404, to a known one 405 with the allow
    // list. Methods are case-sensitive, so "get" is 405. HEAD still has its body at this level.
    const Case cases[] = {
        {"GET", "/api/health", 200, R"({"success":true})", std::nullopt},
        {"HEAD", "/api/health", 200, R"({"success":true})", std::nullopt},
        {"GET", "/api/health?x=1&y", 200, R"({"success":true})", std::nullopt},
        {"GET", "/api/drivers", 200, "[]", std::nullopt},
        {"GET", "/api/health/", 404, "", std::nullopt},
        {"GET", "/API/health", 404, "", std::nullopt},
        {"GET", "/api", 404, "", std::nullopt},
        {"GET", "/", 404, "", std::nullopt},
        {"POST", "/nowhere", 404, "", std::nullopt},
        {"POST", "/api/health", 405, "", "GET,HEAD"},
        {"DELETE", "/api/sse", 405, "", "GET,HEAD"},
        {"PUT", "/api/drivers?x", 405, "", "GET,HEAD"},
        {"get", "/api/health", 405, "", "GET,HEAD"},
    };
    for (const auto& c : cases) {
        Answer a =
            ask(routes::make_service(app, policy("http://a.test")), get(c.target, {}, c.method));
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
        // Comparing optionals also checks that allow is absent from answers other than 405.
        EXPECT_EQ(a.headers.find("allow"), c.allow) << c.method << " " << c.target;
        EXPECT_EQ(a.headers.find("vary"), vary_value);
    }
}

TEST(RouterTest, OptionsIsAPreflightAnswerAnywhere) {
    TestFeed feed;
    auto& app = feed.app;
    // An unknown path gets 200 as well, so OPTIONS is answered before any route is looked up.
    for (std::string target : {"/api/sse", "/nowhere", "/api/health"}) {
        Answer a = ask(routes::make_service(app, policy("http://a.test")),
                       get(target,
                           {{"origin", "http://a.test"},
                            {"access-control-request-method", "GET"},
                            {"accept-encoding", "gzip"}},
                           "OPTIONS"));
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.headers.find("access-control-allow-origin"), "http://a.test");
        EXPECT_EQ(a.headers.find("access-control-allow-methods"), "GET,CONNECT");
        EXPECT_EQ(a.headers.find("vary"), vary_value);
        EXPECT_FALSE(a.headers.contains("content-encoding"));
    }
    // The event stream's handler never ran: nobody subscribed.
    EXPECT_EQ(app->feed->readers(), 1u);
}

TEST(DriversTest, ListsTheDriversInKeyOrder) {
    struct Case {
        const char* state;
        unsigned status;
        const char* body;
    };
    // Keys sort as text, so "10" comes before "2" and "_x" after the digits, and values of any
    // type are listed. A driverList that is no object gives an empty list; a state without one, or
    // one that is no object itself, gives 500.
    const Case cases[] = {
        {R"({"driverList":{"2":{"n":"b"},"10":{"n":"c"},"1":{"n":"a"}}})", 200,
         R"([{"n":"a"},{"n":"c"},{"n":"b"}])"},
        {R"({"driverList":{"1":{"n":"a"},"_x":5,"2":[1]}})", 200, R"([{"n":"a"},[1],5])"},
        {R"({"driverList":[{"n":"a"}]})", 200, "[]"},
        {R"({"driverList":null})", 200, "[]"},
        {R"({"driverList":"x"})", 200, "[]"},
        {R"({"driverList":{}})", 200, "[]"},
        {"{}", 500, ""},
        {R"({"lapCount":{}})", 500, ""},
        {"[1]", 500, ""},
    };
    for (const auto& c : cases) {
        TestFeed feed(c.state);
        auto& app = feed.app;
        // Created after the feed and before the request, so it holds only what the request logs.
        logging::Capture capture("error");
        Answer a = ask(routes::make_service(app, policy("")), get("/api/drivers"));
        EXPECT_EQ(a.status, c.status) << c.state;
        EXPECT_EQ(a.body, c.body) << c.state;
        EXPECT_EQ(a.headers.find("content-type").has_value(), c.status == 200) << c.state;
        if (c.status == 500) {
            // The whole list is compared, so a failure must be logged exactly once.
            EXPECT_EQ(capture.messages(),
                      std::vector<std::string>{"failed to get drivers from live state"});
            EXPECT_EQ(capture.lines().at(0).target, "live::server::drivers");
        } else {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

TEST(DriversTest, ABrokenStateFailsThoseRequestsOnlyUntilTheNextInitial) {
    TestFeed feed(R"({"driverList":{}})");
    auto& app = feed.app;
    // The failed update leaves no usable state, so both routes that read it answer 500 while the
    // health check goes on.
    feed.break_state();
    EXPECT_EQ(ask(routes::make_service(app, policy("")), get("/api/drivers")).status, 500u);
    EXPECT_EQ(ask(routes::make_service(app, policy("")), get("/api/sse")).status, 500u);
    EXPECT_EQ(ask(routes::make_service(app, policy("")), get("/api/health")).status, 200u);
    // An Initial carries a whole document, so it can replace a state that updates can no longer be
    // applied to.
    feed.publish(initial(R"({"driverList":{"1":{"n":"a"}}})"));
    Answer mended = ask(routes::make_service(app, policy("")), get("/api/drivers"));
    EXPECT_EQ(mended.status, 200u);
    EXPECT_EQ(mended.body, R"([{"n":"a"}])");
}

TEST(DriversTest, MapToVecTakesObjectValuesOnly) {
    using routes::drivers::map_to_vec;
    // The values come in key order, a before b, not in the order of the text.
    EXPECT_EQ(map_to_vec(*data::read_json(R"({"b":2,"a":1})")), (std::vector<data::Value>{1, 2}));
    // An array is not taken over as a list either: only objects have values to give.
    for (const char* other : {"null", "true", "3", R"("s")", "[1,2]"}) {
        EXPECT_TRUE(map_to_vec(*data::read_json(other)).empty()) << other;
    }
}

}  // namespace
}  // namespace live
