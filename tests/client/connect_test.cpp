// init and parse_stream against the replay upstream on loopback.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/supervisor.hpp"
#include "data/json.hpp"
#include "harness.hpp"
#include "log/capture.hpp"
#include "replay/server.hpp"
#include "test_support/certificates.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::run;
using client_test::settings_for;

// Stands in for the message parser: every text frame but "garbage..." becomes
// a message carrying the frame text, so the tests see which frames arrive.
std::optional<client::Message> raw_parser(std::string text) {
    // With position 0, rfind can match only at the start of the text, so a frame that has the word
    // further in still becomes a message.
    if (text.rfind("garbage", 0) == 0) {
        return std::nullopt;
    }
    client::message::Updates updates;
    // The whole frame text goes in as one string document, unparsed, so tests can compare frames
    // byte for byte. The topic "raw" is a filler that text_of ignores.
    updates.updates.push_back(client::message::Update{"raw", data::Value(std::move(text))});
    return client::Message(std::move(updates));
}

// Undoes raw_parser. It holds only for messages that parser made: std::get throws on a message of
// another kind, and at(0) throws on an empty update list.
std::string text_of(const client::Message& message) {
    return std::get<client::message::Updates>(message).updates.at(0).document.as_string();
}

struct Played {
    std::vector<std::string> texts;
    // Set only when next() gave no message. It stays false when a reader stops for its own reason,
    // such as reaching max_items or a quiet period.
    bool ended = false;
};

// The coroutines that the tests run take the settings behind a shared pointer:
// with the whole settings as a parameter, g++ 12 inlines the start of such a
// coroutine into the test and then warns of a mismatched new and delete of the
// coroutine's frame, which is not there (-Wmismatched-new-delete).
using SharedSettings = std::shared_ptr<const client::UpstreamSettings>;

SharedSettings shared(client::UpstreamSettings settings) {
    return std::make_shared<const client::UpstreamSettings>(std::move(settings));
}

// Connects and reads the connection's frames with raw_parser.
asio::awaitable<client::Result<client::MessageStream>> open_raw_stream(SharedSettings settings) {
    // The reference passed to init stays good across the suspension, because this coroutine's own
    // shared pointer keeps the settings alive.
    client::Result<client::Connection> connection = co_await client::init(*settings);
    if (!connection) {
        co_return result::fail(std::move(connection).error());
    }
    // The connection moves into the stream, so from here on whoever holds the stream holds the
    // connection.
    co_return client::parse_stream_with(std::move(connection).value(), raw_parser);
}

// Connects, then reads at most max_items messages.
asio::awaitable<client::Result<Played>> connect_and_read(SharedSettings settings,
                                                         std::size_t max_items) {
    client::Result<client::MessageStream> opened = co_await open_raw_stream(settings);
    if (!opened) {
        co_return result::fail(std::move(opened).error());
    }
    // A reference into opened, which lives in the coroutine frame; the stream is therefore
    // released when this coroutine is done, not earlier.
    client::MessageStream& stream = opened.value();
    Played played;
    // The limit decides what a test can learn. With 1, the loop stops after the first message and
    // ended stays false; with 10 against a stream of three messages, the fourth next() gives
    // nothing and ended becomes true.
    for (std::size_t i = 0; i < max_items; ++i) {
        std::optional<client::Message> message = co_await stream.next();
        if (!message) {
            played.ended = true;
            break;
        }
        played.texts.push_back(text_of(*message));
    }
    co_return played;
}

// A client that reads this recording to its end gets three texts, not two: the reply to its
// subscription, which carries the state, and then the two frames.
replay::Recording two_frames() {
    replay::Recording recording;
    recording.state = R"({"Heartbeat":{"Utc":"t0"}})";
    recording.frames = {replay::Frame{0ms, R"({"M":[{"A":["LapCount",{"CurrentLap":1}]}]})"},
                        replay::Frame{0ms, R"({"M":[{"A":["LapCount",{"CurrentLap":2}]}]})"}};
    return recording;
}

// The first text frame a client gets for a recording with the state of two_frames: that state
// under "R". Tests compare it as a string, so key order and spacing count.
const std::string reply = R"({"R":{"Heartbeat":{"Utc":"t0"}},"I":"1"})";

// The head with the random key replaced by "KEY".
std::string without_key(std::string head) {
    // A head without the header comes back unchanged, so the comparison in the calling test fails
    // instead of hiding the missing key.
    const std::string name = "Sec-WebSocket-Key: ";
    std::size_t at = head.find(name);
    if (at != std::string::npos) {
        std::size_t end = head.find("\r\n", at);
        // A WebSocket key is 16 random bytes in base64, which takes 24 characters with padding.
        EXPECT_EQ(end - at - name.size(), 24u);
        head.replace(at + name.size(), end - at - name.size(), "KEY");
    }
    return head;
}

std::string encoded(const std::string& text) {
    // Encodes a single pair under the one-letter key "k" and cuts off the two characters "k=". For
    // "a+b" the encoder gives "k=a%2Bb" and the result is "a%2Bb".
    return client::form_urlencode({{"k", text}}).substr(2);
}

TEST(Init, UpgradeRequestAndSubscribeFrameAsSent) {
    replay::Options options;
    options.recording = two_frames();
    replay::Server server(std::move(options));
    auto played = run(connect_and_read(shared(settings_for(server.base(), false)), 1));
    ASSERT_TRUE(played) << played.error().debug();

    replay::Received received = server.received();
    ASSERT_EQ(received.upgrade_heads.size(), 1u);
    const std::string& token = received.tokens.at(0);
    const std::string& cookie = received.cookies.at(0);
    // These three checks make sure that the token holds a plus, a slash and an equals sign.
    // Without them the comparison of the request below could pass with a token that needs no
    // escaping.
    EXPECT_NE(encoded(token).find("%2B"), std::string::npos);
    EXPECT_NE(encoded(token).find("%2F"), std::string::npos);
    EXPECT_NE(encoded(token).find("%3D"), std::string::npos);
    // The head is compared as one string, so the order, the letter case and the number of the
    // headers are all part of what is tested.
    EXPECT_EQ(without_key(received.upgrade_heads[0]),
              "GET /signalr/connect?clientProtocol=1.5&transport=webSockets&connectionToken=" +
                  encoded(token) +
                  "&connectionData=%5B%7B+%22name%22%3A+%22Streaming%22+%7D%5D HTTP/1.1\r\n"
                  "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Connection: Upgrade\r\n"
                  "Upgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: KEY\r\n"
                  "cookie: " +
                  cookie +
                  "\r\n"
                  "accept-encoding: gzip,identity\r\n"
                  "user-agent: BestHTTP\r\n\r\n");
    ASSERT_TRUE(
        server.wait_for([](const replay::Received& r) { return r.subscriptions == 1; }, 5s));
    // A fresh copy, taken after the wait: the one from before it may predate the arrival of the
    // subscribe frame.
    received = server.received();
    ASSERT_FALSE(received.frames.empty());
    EXPECT_EQ(received.frames[0], client::subscribe_frame);
    EXPECT_EQ(played.value().texts, std::vector<std::string>{reply});
}

// The value of a header in an HTTP head, or of a quoted field in a debug form.
std::string value_after(const std::string& text, const std::string& name, char end) {
    // The name has to include everything up to the value, such as a colon and space or an opening
    // quote. A missing name gives an empty string.
    std::size_t at = text.find(name);
    if (at == std::string::npos) {
        return {};
    }
    at += name.size();
    // If the end character is missing, the count becomes huge and substr cuts it to the rest of
    // the text. For "Key: abc\r\n" with the name "Key: " and the end '\r', the result is "abc".
    return text.substr(at, text.find(end, at) - at);
}

// Options of a replay upstream that serves TLS with the test certificates.
replay::Options secure_upstream(const live::test::TestCertificates& certs) {
    replay::Options options;
    options.cert_file = certs.cert_file();
    options.key_file = certs.key_file();
    return options;
}

// The request logged as "created request" is the one on the wire, key and all,
// over ws and over wss.
TEST(Init, LoggedKeyIsTheKeySent) {
    live::test::TestCertificates certs;
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        replay::Options options = secure ? secure_upstream(certs) : replay::Options{};
        options.recording = two_frames();
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), secure);
        settings.trust.ca_file = certs.ca_file();
        std::vector<logging::Capture::Line> lines;
        // Result needs some value before the block below assigns the real outcome, so it starts as
        // a failure that run's result replaces.
        client::Result<Played> played = result::fail(client::Error(client::Error::Kind::url, ""));
        {
            // The capture lives only as long as this block, so its lines are copied out before it
            // ends and the checks work on the copy.
            logging::Capture capture("client=debug");
            played = run(connect_and_read(shared(settings), 1));
            lines = capture.lines();
        }
        ASSERT_TRUE(played) << played.error().debug();
        std::string logged;
        for (const logging::Capture::Line& line : lines) {
            if (line.message == "created request") {
                // The request is expected as the sole field of the line, in its debug form, where
                // header names and values stand in quotes.
                ASSERT_EQ(line.fields.size(), 1u);
                logged = value_after(line.fields[0].second, "\"Sec-WebSocket-Key\": \"", '"');
            }
        }
        const replay::Received received = server.received();
        ASSERT_EQ(received.upgrade_heads.size(), 1u);
        // The leading line break ties the name to the start of a header line.
        const std::string sent =
            value_after(received.upgrade_heads[0], "\r\nSec-WebSocket-Key: ", '\r');
        // Guards the comparison below: if neither search found a key, two empty strings would
        // count as equal.
        EXPECT_EQ(sent.size(), 24u);
        EXPECT_EQ(logged, sent);
    }
}

TEST(Init, SecureConnectionTrustsTheStoreOfTheSettings) {
    live::test::TestCertificates certs;
    replay::Options options = secure_upstream(certs);
    options.recording = two_frames();
    replay::Server server(std::move(options));
    client::UpstreamSettings settings = settings_for(server.base(), true);
    settings.trust.ca_file = certs.ca_file();
    // Ten is more than the three messages on offer, so the read goes on until the stream ends by
    // itself.
    auto played = run(connect_and_read(shared(settings), 10));
    ASSERT_TRUE(played) << played.error().debug();
    EXPECT_EQ(played.value().texts.size(), 3u);
    EXPECT_TRUE(played.value().ended);
}

TEST(Init, SecureConnectionRejectsAnUntrustedServer) {
    live::test::TestCertificates certs;
    replay::Options options = secure_upstream(certs);
    // The override below skips negotiation, so the client has no token or cookie to show at the
    // upgrade.
    options.check_credentials = false;
    replay::Server server(std::move(options));
    client::UpstreamSettings settings = settings_for(server.base(), true);
    // Going straight to the WebSocket address makes the TLS handshake of that connection the step
    // that fails, which is why the kind expected below is websocket and not one from negotiation.
    settings.ws_url = client_test::fixed_ws_url("wss://127.0.0.1:" + std::to_string(server.port()) +
                                                "/signalr/connect");
    // The server's own certificate is no trust anchor.
    settings.trust.ca_file = certs.cert_file();
    auto played = run(connect_and_read(shared(settings), 1));
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind(), client::Error::Kind::websocket);
    EXPECT_EQ(server.received().subscriptions, 0u);
}

TEST(Init, WsUrlConnectsWithoutNegotiation) {
    replay::Options options;
    options.check_credentials = false;
    options.recording = two_frames();
    replay::Server server(std::move(options));
    std::string port = std::to_string(server.port());
    // The base points to a place where no replay server listens, so a connection that succeeds
    // cannot have used it.
    client::UpstreamSettings settings = settings_for("127.0.0.1:1/nowhere", false);
    // The query holds both a bare plus and an escaped one. Decoding and encoding it again could
    // turn one into the other, which the head compared below would show.
    settings.ws_url =
        client_test::fixed_ws_url("ws://127.0.0.1:" + port + "/signalr/connect?mine=a+b&x=%2B");
    auto played = run(connect_and_read(shared(settings), 10));
    ASSERT_TRUE(played) << played.error().debug();
    EXPECT_EQ(played.value().texts.size(), 3u);

    replay::Received received = server.received();
    EXPECT_TRUE(received.negotiate_heads.empty());
    ASSERT_EQ(received.upgrade_heads.size(), 1u);
    // Unlike the negotiated request, this head has no cookie, accept-encoding or user-agent line;
    // it also keeps the query as given, with no token or connection data added.
    EXPECT_EQ(without_key(received.upgrade_heads[0]),
              "GET /signalr/connect?mine=a+b&x=%2B HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Connection: Upgrade\r\n"
                  "Upgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: KEY\r\n\r\n");
    EXPECT_EQ(received.subscriptions, 1u);
}

TEST(Init, WsUrlQueryTravelsByteForByte) {
    replay::Options options;
    options.check_credentials = false;
    options.recording = two_frames();
    replay::Server server(std::move(options));
    // Characters that URL libraries tend to escape, a single backslash, and "%zz", which is no
    // valid escape. A client that parsed and rebuilt the query would be likely to change or refuse
    // some of them.
    const std::string query = "a={b}|c^d[e]\\f`g%h%zz&i=%2B+j";
    client::UpstreamSettings settings = settings_for("127.0.0.1:1/nowhere", false);
    // A host in a legacy IPv4 form, written as the Standard reads it.
    settings.ws_url = client_test::fixed_ws_url("ws://0x7f.1:" + std::to_string(server.port()) +
                                                "/signalr/connect?" + query);
    auto played = run(connect_and_read(shared(settings), 1));
    ASSERT_TRUE(played) << played.error().debug();
    replay::Received received = server.received();
    ASSERT_EQ(received.upgrade_heads.size(), 1u);
    EXPECT_EQ(received.upgrade_heads[0].substr(0, received.upgrade_heads[0].find("\r\n")),
              "GET /signalr/connect?" + query + " HTTP/1.1");
    EXPECT_NE(received.upgrade_heads[0].find(
                  "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(Init, FailuresBeforeAndAtTheUpgrade) {
    struct Row {
        const char* name;
        replay::UpgradeFault fault;
        // A null pointer leaves the override unset, so the row negotiates with the server before
        // its upgrade.
        const char* ws_url;  // "%PORT%" stands for the server's port
        client::Error::Kind kind;
        const char* display;  // checked when set
    };
    for (const Row& row : {
             Row{"upgrade_401", replay::UpgradeFault::unauthorized, nullptr,
                 client::Error::Kind::websocket, nullptr},
             Row{"upgrade_never_answered", replay::UpgradeFault::never, nullptr,
                 client::Error::Kind::timeout, "ws connect timed out"},
             Row{"ws_url_of_other_scheme", replay::UpgradeFault::none,
                 "https://127.0.0.1:%PORT%/signalr/connect", client::Error::Kind::websocket,
                 nullptr},
             Row{"ws_url_without_host", replay::UpgradeFault::none, "mailto:someone@example.com",
                 client::Error::Kind::websocket, nullptr},
         }) {
        SCOPED_TRACE(row.name);
        replay::Options options;
        options.faults.upgrade = row.fault;
        replay::Server server(std::move(options));
        client::UpstreamSettings settings = settings_for(server.base(), false);
        if (row.ws_url) {
            std::string url = row.ws_url;
            // The replaced length 6 is that of "%PORT%". The mailto row has no such mark and keeps
            // its URL as written.
            if (std::size_t at = url.find("%PORT%"); at != std::string::npos) {
                url.replace(at, 6, std::to_string(server.port()));
            }
            settings.ws_url = client_test::fixed_ws_url(url);
        }
        // Short, so that the row whose upgrade gets no answer fails in a fraction of a second, far
        // inside the 20 seconds that run allows.
        settings.connect_limit = 300ms;
        auto played = run(connect_and_read(shared(settings), 1));
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error().kind(), row.kind) << played.error().debug();
        if (row.display) {
            EXPECT_EQ(played.error().display(), row.display);
        }
        // Nothing is sent after a failed upgrade: once the connection is gone
        // the server has received no frame and no stray bytes.
        server.wait_for(
            [](const replay::Received& r) {
                // Counts one connection for each recorded request head, of negotiation or upgrade.
                // Where no head was recorded, the condition is 0 >= 0 and holds at once. The
                // result of the wait is not checked; it only gives late bytes time to show up.
                return r.closed_connections >= r.negotiate_heads.size() + r.upgrade_heads.size();
            },
            5s);
        EXPECT_TRUE(server.received().frames.empty());
    }
}

TEST(ParseStream, FramesInOrderOtherItemsDropped) {
    const std::string a = R"({"M":[{"A":["LapCount",{"CurrentLap":1}]}]})";
    const std::string b = R"({"M":[{"A":["LapCount",{"CurrentLap":2}]}]})";
    struct Row {
        const char* name;
        replay::Faults faults;
        std::vector<std::string> texts;
    };
    // Each of these starts without faults and sets one field, so a failing row points to a single
    // kind of disturbance.
    replay::Faults binary;
    binary.binary_frames = true;
    replay::Faults garbage;
    garbage.garbage_text = true;
    replay::Faults drop;
    // The count leaves out the reply: with 1, the reply and the first recorded frame arrive and
    // the second does not, hence {reply, a} in the rows below.
    drop.drop_after = 1;
    replay::Faults mid_frame;
    mid_frame.drop_mid_frame_after = 1;
    replay::Faults oversized;
    oversized.oversized_after = 1;
    for (const Row& row :
         {Row{"close_frame_ends", {}, {reply, a, b}},
          Row{"binary_frames_dropped", binary, {reply, a, b}},
          Row{"unparsed_text_skipped", garbage, {reply, a, b}},
          Row{"tcp_dropped", drop, {reply, a}}, Row{"dropped_mid_frame", mid_frame, {reply, a}},
          Row{"message_over_64_mib", oversized, {reply, a}}}) {
        SCOPED_TRACE(row.name);
        replay::Options options;
        options.recording = two_frames();
        options.faults = row.faults;
        replay::Server server(std::move(options));
        auto played = run(connect_and_read(shared(settings_for(server.base(), false)), 10));
        ASSERT_TRUE(played) << played.error().debug();
        EXPECT_EQ(played.value().texts, row.texts);
        // Holds for broken connections too: a dropped TCP connection or an oversized message ends
        // the stream like a close frame does, with no message, and not with an error.
        EXPECT_TRUE(played.value().ended);
    }
}

// Opens a connection the way the supervisor does and reads at most
// max_items messages with the parser of the settings.
asio::awaitable<client::Result<std::vector<std::string>>> read_upstream(SharedSettings settings,
                                                                        std::size_t max_items) {
    client::supervisor::ConnectResult connected =
        co_await client::supervisor::upstream_connect(*settings)();
    if (!connected) {
        // A failed attempt carries another error type than the client's, so its error is wrapped
        // to fit the result of this coroutine.
        co_return result::fail(client::Error(client::Error::Kind::websocket, connected.error()));
    }
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < max_items; ++i) {
        std::optional<client::Message> message = co_await connected.value()->next();
        if (!message) {
            break;
        }
        if (const auto* initial = std::get_if<client::message::Initial>(&*message)) {
            seen.push_back("initial " + data::to_json(initial->state));
        } else {
            for (const auto& update : std::get<client::message::Updates>(*message).updates) {
                // A message with several updates adds several entries but counts once against
                // max_items.
                seen.push_back(update.topic + "=" + data::to_json(update.document));
            }
        }
    }
    co_return seen;
}

// The settings' limit of values reaches the parser: a larger message is
// dropped with a WARN line, and the messages after it still come.
TEST(ParseStream, AMessageOfTooManyValuesIsDroppedAndTheStreamGoesOn) {
    // The loop adds 39 zeros to the first one, so the array alone holds 40 values, over the limit
    // of 30 set below, while the frames around it hold only a few.
    std::string many = "[0";
    for (int i = 1; i < 40; ++i) {
        many += ",0";
    }
    many += "]";
    const std::string large = R"({"M":[{"A":["LapCount",{"Many":)" + many + "}]}]}";
    replay::Options options;
    options.recording.state = R"({"Heartbeat":{"Utc":"t0"}})";
    options.recording.frames = {
        replay::Frame{0ms, R"({"M":[{"A":["LapCount",{"CurrentLap":1}]}]})"},
        replay::Frame{0ms, large},
        replay::Frame{0ms, R"({"M":[{"A":["LapCount",{"CurrentLap":2}]}]})"}};
    replay::Server server(std::move(options));
    client::UpstreamSettings settings = settings_for(server.base(), false);
    settings.max_message_values = 30;
    std::vector<logging::Capture::Line> lines;
    client::Result<std::vector<std::string>> seen =
        result::fail(client::Error(client::Error::Kind::url, ""));
    {
        logging::Capture capture("client::message=warn");
        seen = run(read_upstream(shared(settings), 10));
        lines = capture.lines();
    }
    ASSERT_TRUE(seen) << seen.error().debug();
    // The real parser runs here, not raw_parser, so names arrive in camel case: "LapCount" becomes
    // "lapCount" and "Utc" becomes "utc".
    EXPECT_EQ(seen.value(), (std::vector<std::string>{R"(initial {"heartbeat":{"utc":"t0"}})",
                                                      R"(lapCount={"currentLap":1})",
                                                      R"(lapCount={"currentLap":2})"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "message dropped: too many values");
    // The size logged is that of the whole frame text, not of the array inside it.
    EXPECT_EQ(lines[0].fields.at(1),
              (std::pair<std::string, std::string>("bytes", std::to_string(large.size()))));
}

// Waits for the first message, then races the next one against a timer.
asio::awaitable<client::Result<bool>> next_loses_to_timer(SharedSettings settings,
                                                          std::chrono::milliseconds limit) {
    client::Result<client::MessageStream> opened = co_await open_raw_stream(settings);
    if (!opened) {
        co_return result::fail(std::move(opened).error());
    }
    client::MessageStream& stream = opened.value();
    std::optional<client::Message> first = co_await stream.next();
    if (!first) {
        // A stream that ends before its first message gives false, so the test cannot mistake it
        // for a timer that won.
        co_return false;
    }
    // Created after the first message, so the time spent on connecting and negotiating does not
    // count against the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    using namespace asio::experimental::awaitable_operators;
    // The operator completes with the first of the two and cancels the other, so a win for the
    // timer cancels a next() that is still waiting. Index 0 stands for the message, index 1 for
    // the timer.
    auto winner = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
}

TEST(ParseStream, NextCancelledByATimeLimitAndReleaseClosesTcp) {
    replay::Options options;
    options.recording = two_frames();
    // With 0, the reply still arrives and satisfies the first next(), but no recorded frame
    // follows, so the second next() has nothing to return.
    options.faults.stall_after = 0;
    replay::Server server(std::move(options));
    auto timed_out = run(next_loses_to_timer(shared(settings_for(server.base(), false)), 100ms));
    ASSERT_TRUE(timed_out) << timed_out.error().debug();
    EXPECT_TRUE(timed_out.value());
    // Negotiation and WebSocket connections both end once the stream is released.
    EXPECT_TRUE(
        server.wait_for([](const replay::Received& r) { return r.closed_connections == 2; }, 5s));
}

// Reads the stream, stopping the server's frames once `before_stop` messages
// have arrived, until nothing has come for `quiet`.
asio::awaitable<client::Result<Played>> read_around_a_stop(SharedSettings settings,
                                                           replay::Server& server,
                                                           std::size_t before_stop,
                                                           std::chrono::milliseconds quiet) {
    client::Result<client::MessageStream> opened = co_await open_raw_stream(settings);
    if (!opened) {
        co_return result::fail(std::move(opened).error());
    }
    client::MessageStream& stream = opened.value();
    Played played;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // True in one pass only, since every pass that goes on adds one text. The check comes
        // before the wait, so the frames are stopped before another message is awaited.
        if (played.texts.size() == before_stop) {
            server.stop_frames();
        }
        // Set anew in each pass, so quiet measures the gap since the last message and not the
        // length of the whole read.
        timer.expires_after(quiet);
        using namespace asio::experimental::awaitable_operators;
        auto winner = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 1) {
            break;
        }
        // The message alternative is itself optional: the race can be won by the end of the
        // stream, which the next check tells apart from a message.
        std::optional<client::Message> message = std::get<0>(std::move(winner));
        if (!message) {
            played.ended = true;
            break;
        }
        played.texts.push_back(text_of(*message));
    }
    co_return played;
}

TEST(Replay, StoppedFramesLeaveTheConnectionOpenAndTellWhatWasSent) {
    replay::Options options;
    options.recording = two_frames();
    options.recording.frames[1].offset = 5ms;
    // The recording starts over when it ends, so the frames stop because of stop_frames and not
    // because they ran out.
    options.loop = true;
    // Copied before the options move into the server, as the last check needs the frame texts.
    const replay::Recording recording = options.recording;
    replay::Server server(std::move(options));
    // The reply and five frames: past the end of the recording once.
    client::UpstreamSettings settings = settings_for(server.base(), false);
    // The quiet period of 300 ms is far longer than the 5 ms offset within the recording, so a
    // normal gap between frames does not end the read early.
    auto played = run(read_around_a_stop(shared(settings), server, 6, 300ms));
    ASSERT_TRUE(played) << played.error().debug();
    // The read has to end by the timer; a closed connection would have set this flag.
    EXPECT_FALSE(played.value().ended);
    const std::vector<std::string>& texts = played.value().texts;
    const replay::Received received = server.received();
    // A frame being written when the frames stopped still arrives.
    EXPECT_GE(received.frames_sent, 5u);
    EXPECT_LE(received.frames_sent, 6u);
    // The reply is a text the client gets but is not counted in frames_sent, hence the extra one.
    EXPECT_EQ(texts.size(), received.frames_sent + 1);
    ASSERT_TRUE(received.last_frame);
    // The index is a position in the recording, which wraps after two frames. Five frames sent are
    // 0, 1, 0, 1, 0, and (5 - 1) % 2 gives 0; with a sixth it is 1.
    EXPECT_EQ(*received.last_frame, (received.frames_sent - 1) % 2);
    EXPECT_EQ(texts.back(), recording.frames.at(*received.last_frame).text);
}

}  // namespace
