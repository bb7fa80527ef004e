// The routes, the answers no handler writes, and the CORS policy, over the
// wire: HTTP/1.1 and cleartext HTTP/2 on one port, with an upstream that is
// down.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_clients.hpp"
#include "live_process.hpp"

namespace e2e {
namespace {

// Compared as a whole with the header of every answer in this suite's tests, also where the origin
// is refused, so order and spacing count.
constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

// Every test runs once for each client, against the same two processes. Tests must therefore leave
// the services as they found them.
class OverTheWire : public ::testing::TestWithParam<Client> {
  protected:
    // One service per ORIGIN setting, shared by the tests of this suite.
    static void SetUpTestSuite() {
        listed_ = start("http://app.test;http://b.test; http://c.test");
        empty_ = start("");
    }
    static void TearDownTestSuite() {
        // Ends the processes here instead of leaving them to the destruction of static objects at
        // program exit.
        listed_.reset();
        empty_.reset();
    }
    // A fatal failure in SetUp keeps the test body from running, and so from following a null
    // pointer.
    void SetUp() override { ASSERT_TRUE(listed_ && empty_) << "a service did not start"; }

    // Returns null when the service does not come up. ADD_FAILURE records that with the service's
    // own error text; an ASSERT macro would not compile in a function that returns a value.
    static std::unique_ptr<LiveProcess> start(const std::string& origin) {
        Environment environment = service_environment();
        environment.set("ORIGIN", origin);
        auto live = std::make_unique<LiveProcess>(environment);
        if (!live->wait_serving()) {
            ADD_FAILURE() << "ORIGIN=\"" << origin << "\": " << live->errors();
            return nullptr;
        }
        return live;
    }

    // Checks the protocol version as well as the answer, so that an HTTP/2 case cannot pass over
    // HTTP/1.1. The checks are not fatal, and the caller gets the reply in either case.
    static Reply ask(const LiveProcess& live, const Request& request) {
        Reply reply = fetch(GetParam(), live.port(), request);
        EXPECT_EQ(reply.failure, "");
        EXPECT_EQ(reply.version, GetParam() == Client::curl_http1 ? "HTTP/1.1" : "HTTP/2");
        return reply;
    }

    static inline std::unique_ptr<LiveProcess> listed_;
    static inline std::unique_ptr<LiveProcess> empty_;
};

// One request and the answer expected to it. An empty optional is a check too: it equals what
// header() returns for an absent header, so a header that turns up unexpectedly fails the case.
struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::optional<std::string> content_type;   // nullopt: none
    std::optional<std::string> allow;          // nullopt: none
    std::optional<std::string> allow_methods;  // access-control-allow-methods
    std::vector<std::pair<std::string, std::string>> extra_headers = {};
};

TEST_P(OverTheWire, EveryAnswerCarriesTheCorsHeaders) {
    const std::string health = R"({"success":true})";
    const std::string json = "application/json";
    // The cases pin down the matching of routes: a query string makes no difference, while a
    // trailing slash or another letter case gives 404. A known path with a wrong method gives 405
    // and an allow header. OPTIONS gets 200 even for a path that does not exist, and HEAD gets the
    // status and type of GET without the body.
    const std::vector<RouteCase> cases = {
        {"GET", "/api/health", 200, health, json, {}, {}},
        {"HEAD", "/api/health", 200, "", json, {}, {}},
        {"GET", "/api/health?full=1", 200, health, json, {}, {}},
        {"GET", "/api/health/", 404, "", {}, {}, {}},
        {"GET", "/api/Health", 404, "", {}, {}, {}},
        {"GET", "/api", 404, "", {}, {}, {}},
        {"GET", "/", 404, "", {}, {}, {}},
        {"HEAD", "/nowhere", 404, "", {}, {}, {}},
        {"POST", "/nowhere", 404, "", {}, {}, {}},
        {"POST", "/api/health", 405, "", {}, "GET,HEAD", {}},
        {"DELETE", "/api/drivers", 405, "", {}, "GET,HEAD", {}},
        {"PUT", "/api/sse", 405, "", {}, "GET,HEAD", {}},
        {"OPTIONS", "/api/sse", 200, "", {}, {}, "GET,CONNECT"},
        {"OPTIONS", "/nowhere", 200, "", {}, {}, "GET,CONNECT"},
        {"OPTIONS",
         "/api/health",
         200,
         "",
         {},
         {},
         "GET,CONNECT",
         {{"access-control-request-method", "POST"}, {"access-control-request-headers", "x-a"}}},
        // No live state yet: the driver list is missing.
        {"GET", "/api/drivers", 500, "", {}, {}, {}},
        {"HEAD", "/api/drivers", 500, "", {}, {}, {}},
        {"HEAD", "/api/sse", 200, "", "text/event-stream", {}, {}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A listed origin goes with every request, so the CORS headers are due on the 404, 405 and
        // 500 answers as well.
        Request request{c.method, c.target, {{"origin", "http://app.test"}}};
        request.headers.insert(request.headers.end(), c.extra_headers.begin(),
                               c.extra_headers.end());
        const Reply reply = ask(*listed_, request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        EXPECT_EQ(reply.header("allow"), c.allow);
        EXPECT_EQ(reply.header("access-control-allow-methods"), c.allow_methods);
        EXPECT_EQ(reply.header("access-control-allow-origin"), "http://app.test");
        EXPECT_EQ(reply.header("vary"), std::string(vary_value));
        // These headers must be absent, not merely empty, which is why they are counted.
        EXPECT_EQ(reply.count("access-control-allow-credentials"), 0u);
        EXPECT_EQ(reply.count("access-control-allow-headers"), 0u);
        EXPECT_EQ(reply.count("access-control-max-age"), 0u);
        EXPECT_EQ(reply.count("content-encoding"), 0u);
    }
}

struct OriginCase {
    std::string name;
    std::optional<std::string> origin;   // request header; nullopt: none
    std::optional<std::string> allowed;  // access-control-allow-origin; nullopt: none
};

TEST_P(OverTheWire, AllowsExactlyTheListedOrigins) {
    // ORIGIN is "http://app.test;http://b.test; http://c.test".
    const std::vector<OriginCase> cases = {
        {"first entry", "http://app.test", "http://app.test"},
        {"second entry", "http://b.test", "http://b.test"},
        {"entry after a blank", "http://c.test", std::nullopt},
        {"other letter case", "http://APP.test", std::nullopt},
        {"trailing slash", "http://app.test/", std::nullopt},
        {"two entries as one", "http://app.test;http://b.test", std::nullopt},
        {"unlisted", "http://elsewhere.test", std::nullopt},
        {"null origin", "null", std::nullopt},
        {"no origin", std::nullopt, std::nullopt},
    };
    for (const OriginCase& c : cases) {
        for (const char* method : {"GET", "OPTIONS"}) {
            SCOPED_TRACE(c.name + ", " + method);
            Request request{method, "/api/health", {}};
            if (c.origin) {
                request.headers.emplace_back("origin", *c.origin);
            }
            const Reply reply = ask(*listed_, request);
            // A refused origin still gets 200. The refusal lies in the missing
            // access-control-allow-origin header, which the browser acts on.
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("access-control-allow-origin"), c.allowed);
            EXPECT_EQ(reply.header("vary"), std::string(vary_value));
        }
    }
}

// An empty ORIGIN is a valid setting that lists nobody, unlike an unset one, with which the
// service does not start.
TEST_P(OverTheWire, AnEmptyOriginSettingAllowsNoBrowser) {
    for (const char* method : {"GET", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const Reply reply = ask(*empty_, {method, "/api/health", {{"origin", "http://app.test"}}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.count("access-control-allow-origin"), 0u);
        EXPECT_EQ(reply.header("vary"), std::string(vary_value));
    }
}

// The last argument names the tests after the client instead of a number. GoogleTest wants such
// names unique and made of letters, digits and underscores, so to_string has to keep to that.
INSTANTIATE_TEST_SUITE_P(Clients, OverTheWire,
                         ::testing::Values(Client::curl_http1, Client::curl_http2, Client::nghttp),
                         [](const auto& info) { return to_string(info.param); });

TEST(Health, AnswersWhileTheUpstreamIsUnreachable) {
    Environment environment = service_environment();
    // Repeats the default of service_environment(), so that the test keeps its premise if that
    // default changes.
    environment.set("WS_URL", std::string(unreachable_upstream));
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    // The feed client has tried and failed (it logs at ERROR, which the
    // default filter lets through).
    ASSERT_TRUE(live.wait_for_log("ERROR client::manager:")) << live.log();

    // All three clients use the same process and port, after the failure has been logged, so the
    // answers come from a service that already knows its upstream is down.
    for (Client client : {Client::curl_http1, Client::curl_http2, Client::nghttp}) {
        SCOPED_TRACE(to_string(client));
        const Reply reply = fetch(client, live.port(), {"GET", "/api/health", {}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"success":true})");
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
}

}  // namespace
}  // namespace e2e
