// The upgrade request for a URL, the Subscribe frame and the error forms.
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/client.hpp"
#include "harness.hpp"

namespace {

// Text that does not parse is recorded as a test failure but does not stop the test: the empty Url
// returned instead keeps the caller from reading an empty optional.
client::Url url_of(const char* text) {
    std::optional<client::Url> url = client::parse_url(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(client::Url());
}

TEST(UpgradeRequest, FiveWebSocketHeadersInOrder) {
    client::Result<client::UpgradeRequest> request =
        client::upgrade_request_for(url_of("ws://user:pw@127.0.0.1:9000/a?b=c"));
    ASSERT_TRUE(request);
    const auto& headers = request.value().headers;
    ASSERT_EQ(headers.size(), 5u);
    // The user and password of the URL stay out of Host, while a port written in the URL is kept.
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:9000"}));
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Connection", "Upgrade"}));
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"Upgrade", "websocket"}));
    EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"Sec-WebSocket-Version", "13"}));
    EXPECT_EQ(headers[4].first, "Sec-WebSocket-Key");
    // The key is the base64 form of 16 bytes: five groups of three bytes and one byte over make 6
    // * 4 = 24 characters, the last two of them padding.
    EXPECT_EQ(headers[4].second.size(), 24u);
    EXPECT_EQ(headers[4].second.substr(22), "==");
    EXPECT_EQ(request.value().method, "GET");
    EXPECT_EQ(request.value().version, "HTTP/1.1");
}

TEST(UpgradeRequest, HostWithoutPortWhenUrlHasNone) {
    client::Result<client::UpgradeRequest> request =
        client::upgrade_request_for(url_of("wss://example.com/x"));
    ASSERT_TRUE(request);
    // The lookup is by "host" although the header is stored as "Host", so this also rests on find
    // ignoring case.
    EXPECT_EQ(*request.value().find("host"), "example.com");
}

TEST(UpgradeRequest, FreshKeyEachTime) {
    auto a = client::upgrade_request_for(url_of("ws://h/"));
    auto b = client::upgrade_request_for(url_of("ws://h/"));
    ASSERT_TRUE(a && b);
    // Both requests are for the same URL, so only a newly generated key can make them differ. The
    // values are compared, not the pointers that find returns.
    EXPECT_NE(*a.value().find("Sec-WebSocket-Key"), *b.value().find("Sec-WebSocket-Key"));
}

TEST(UpgradeRequest, UrlWithoutHostFails) {
    // A mailto address parses as a URL, which url_of checks, but it has no host. The error
    // therefore comes from building the request and not from parsing.
    client::Result<client::UpgradeRequest> request =
        client::upgrade_request_for(url_of("mailto:someone@example.com"));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind(), client::Error::Kind::websocket);
}

// The override is asked afresh at every attempt; an attempt for which it gives
// no usable URL negotiates (here with nothing listening, so it fails).
TEST(CreateRequest, AsksTheWsUrlOverrideAtEveryAttempt) {
    struct Row {
        std::optional<std::string> ws_url;
        const char* target;  // the request's URL; nothing: the negotiation failed
    };
    // A missing override and one that does not parse must end alike, in negotiation. The last row
    // shows that scheme and host come back in lower case while the path is kept.
    const Row rows[] = {
        {"ws://127.0.0.1:9000/a?b=c", "ws://127.0.0.1:9000/a?b=c"},
        {std::nullopt, nullptr},
        {"not a url", nullptr},
        {"WSS://H/x", "wss://h/x"},
    };
    std::size_t asked = 0;
    client::UpstreamSettings settings = client_test::settings_for("127.0.0.1:1/signalr", false);
    // Each call moves on to the next row, so the override must be asked exactly once per attempt.
    // A second call within one attempt would hand out the row meant for the next.
    settings.ws_url = [&] { return rows[asked++].ws_url; };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        auto request = client_test::run(client::create_request(settings));
        EXPECT_EQ(asked, i + 1);
        if (rows[i].target == nullptr) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().kind(), client::Error::Kind::http) << request.error().debug();
        } else {
            ASSERT_TRUE(request) << request.error().debug();
            EXPECT_EQ(request->uri.href(), rows[i].target);
            EXPECT_EQ(request->headers.size(), 5u);
        }
    }
}

TEST(UpgradeRequest, SetReplacesCaseInsensitively) {
    client::UpgradeRequest request;
    request.set("cookie", "a");
    request.set("Cookie", "b");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].second, "b");
}

TEST(SubscribeFrame, ExactBytes) {
    const std::string expected =
        "{\n"
        "    \"H\": \"Streaming\",\n"
        "    \"M\": \"Subscribe\",\n"
        "    \"A\": [[\n"
        "        \"Heartbeat\",\n"
        "        \"CarData.z\",\n"
        "        \"Position.z\",\n"
        "        \"ExtrapolatedClock\",\n"
        "        \"TopThree\",\n"
        "        \"RcmSeries\",\n"
        "        \"TimingStats\",\n"
        "        \"TimingAppData\",\n"
        "        \"WeatherData\",\n"
        "        \"TrackStatus\",\n"
        "        \"SessionStatus\",\n"
        "        \"DriverList\",\n"
        "        \"RaceControlMessages\",\n"
        "        \"SessionInfo\",\n"
        "        \"SessionData\",\n"
        "        \"LapCount\",\n"
        "        \"TimingData\",\n"
        "        \"TeamRadio\",\n"
        "        \"PitLaneTimeCollection\",\n"
        "        \"ChampionshipPrediction\"\n"
        "    ]],\n"
        "    \"I\": 1\n"
        "}";
    EXPECT_EQ(client::subscribe_frame, expected);
    // The length is pinned apart from the text above, so an edit made alike to the frame and to
    // the expected string still fails if it changes the size.
    EXPECT_EQ(client::subscribe_frame.size(), 559u);
}

TEST(Error, DisplayIsTheMessageDebugNamesTheKind) {
    client::Error timeout(client::Error::Kind::timeout, "ws connect timed out");
    EXPECT_EQ(timeout.display(), "ws connect timed out");
    // An error built without a source prints no source field at all. With one, as below, the field
    // follows the message, and quotes inside the message are escaped.
    EXPECT_EQ(timeout.debug(), R"(Timeout { message: "ws connect timed out" })");
    client::Error http(client::Error::Kind::http, "Couldn't connect \"x\"", "curl error 7");
    EXPECT_EQ(http.debug(),
              R"(Http { message: "Couldn't connect \"x\"", source: "curl error 7" })");
}

}  // namespace
