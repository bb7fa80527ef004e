// Which responses are gzip-compressed, over the wire on both protocols.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"
#include "test_support/generated_session.hpp"

namespace live::e2e {
namespace {

constexpr std::string_view gzip_magic = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff";
// The vary value expected on answers without gzip headers. It is compared as exact text, so the
// order of the names counts too.
constexpr std::string_view cors_vary =
    "origin, access-control-request-method, access-control-request-headers";
constexpr Protocol protocols[] = {Protocol::http1, Protocol::http2};

replay::Recording small_session() {
    return held_open(test::generated_session(5, std::chrono::seconds(1)));
}

// One request header and whether the stream must come back compressed; nullopt sends no
// accept-encoding header at all.
struct EncodingRow {
    std::optional<std::string> accept_encoding;
    bool compressed;
};

std::string describe(const std::optional<std::string>& value) {
    return value ? "accept-encoding \"" + *value + "\"" : "no accept-encoding";
}

// One service answers all rows on both protocols, each over a new connection. The upstream is not
// opened here, which is why the first event is expected to hold an empty object.
TEST(SseGzipTest, TheEventStreamIsCompressedExactlyWhenTheRequestAcceptsGzip) {
    // The rows pin a plain, case-sensitive search for the text "gzip": "x-gzip" contains it and is
    // compressed, "GZIP" does not and is left plain. The row with the non-ASCII bytes contains it
    // too, yet expects no compression.
    const EncodingRow rows[] = {
        {"gzip", true},        {"gzip, deflate, br", true},
        {"gzip;q=0", true},  // quality values are not read
        {"x-gzip", true},      {"deflate", false},
        {"GZIP", false},       {"gzip, \xc3\xa9", false},  // a byte above 126
        {std::nullopt, false},
    };
    LiveService live(upstream_for(small_session()), {});
    const std::string initial = event_text("initial", data::Object{});

    for (Protocol protocol : protocols) {
        for (const EncodingRow& row : rows) {
            SCOPED_TRACE(std::string(name_of(protocol)) + ", " + describe(row.accept_encoding));
            HeaderList headers;
            if (row.accept_encoding) {
                headers.emplace_back("accept-encoding", *row.accept_encoding);
            }
            auto client = Client::get(protocol, live.port(), "/api/sse", headers);
            EventReader reader(*client, row.compressed);
            // Once an event has been read the head has arrived and there is at least one piece,
            // which the checks below rely on.
            ASSERT_TRUE(reader.wait_items(1));
            const Head& head = client->head();
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("content-type"), "text/event-stream");
            if (row.compressed) {
                EXPECT_EQ(head.header("content-encoding"), "gzip");
                EXPECT_EQ(head.header("vary"), "accept-encoding");
                // pieces() holds the bytes as they came off the wire, before the reader
                // decompresses them.
                EXPECT_EQ(client->pieces().front().substr(0, gzip_magic.size()), gzip_magic);
            } else {
                EXPECT_EQ(head.header("content-encoding"), std::nullopt);
                EXPECT_EQ(head.header("vary"), cors_vary);
            }
            // The same text is expected in both cases, so compression must not change the event
            // itself.
            EXPECT_EQ(reader.items().front(), initial);
        }
    }
}

// One request and the answer expected for it; a content_type of nullopt means the header must be
// absent, not merely empty.
struct RouteRow {
    const char* method;
    const char* path;
    int status;
    std::optional<std::string> content_type;
    bool gzip_headers;  // content-encoding gzip and vary accept-encoding
};

TEST(SseGzipTest, OtherAnswersAreNeverCompressed) {
    const RouteRow rows[] = {
        {"GET", "/api/health", 200, "application/json", false},
        {"GET", "/api/drivers", 200, "application/json", false},
        {"GET", "/api/nowhere", 404, std::nullopt, false},
        {"POST", "/api/sse", 405, std::nullopt, false},
        {"OPTIONS", "/api/sse", 200, std::nullopt, false},
        // The head of the event stream, without its body.
        {"HEAD", "/api/sse", 200, "text/event-stream", true},
    };
    LiveService live(upstream_for(small_session()), {});
    live.open_upstream();
    // The driver list is there once the upstream's state has arrived.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    // Running out of time is not reported here; the check of the /api/drivers body further down
    // would then be the one to fail.
    while (data::find_pointer(live.state(), "/driverList") == nullptr &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }

    for (Protocol protocol : protocols) {
        for (const RouteRow& row : rows) {
            SCOPED_TRACE(std::string(name_of(protocol)) + " " + row.method + " " + row.path);
            // Each request offers gzip, so a plain answer is the service's choice and not the lack
            // of an offer.
            auto client = fetch(protocol, live.port(), row.method, row.path,
                                {{"accept-encoding", "gzip, deflate, br"}});
            // fetch() also returns when its wait runs out. Without this check a truncated answer
            // could pass for one with an empty body.
            ASSERT_TRUE(client->complete());
            const Head& head = client->head();
            EXPECT_EQ(head.status, row.status);
            EXPECT_EQ(head.header("content-type"), row.content_type);
            // Only the HEAD row comes here: it must carry the same encoding headers as the
            // compressed stream but no body. The continue skips the checks for plain answers,
            // which would contradict these.
            if (row.gzip_headers) {
                EXPECT_EQ(head.header("content-encoding"), "gzip");
                EXPECT_EQ(head.header("vary"), "accept-encoding");
                EXPECT_EQ(client->body(), "");
                continue;
            }
            EXPECT_EQ(head.header("content-encoding"), std::nullopt);
            EXPECT_EQ(head.header("vary"), cors_vary);
            const std::string body = client->body();
            // row.path is a plain char pointer; the string_view makes this compare the text and
            // not the addresses.
            if (row.path == std::string_view("/api/health")) {
                EXPECT_EQ(body, R"({"success":true})");
            } else if (row.path == std::string_view("/api/drivers")) {
                // Only the start is checked, since the rest depends on the recording: "[{" proves
                // an array with at least one object, where an empty list would give "[]".
                EXPECT_EQ(body.substr(0, 2), "[{");
            } else {
                // The 404, the 405 and the OPTIONS answer end up here, all without a body.
                EXPECT_EQ(body, "");
            }
        }
    }
}

}  // namespace
}  // namespace live::e2e
