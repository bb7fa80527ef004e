// The benchmark's reading of an event stream and its checks of one client's
// run of events: a fault here would show as lost or repeated events that the
// relay never caused, or hide ones it did.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "event_stream.hpp"
#include "stream_check.hpp"

namespace fleetbench {
namespace {

constexpr std::string_view head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// Frames data as one HTTP/1.1 chunk: the length in hexadecimal, CRLF, the bytes, CRLF. 26 bytes,
// for example, get the size line "1a". The data must not be empty, since a chunk of size 0 is what
// ends a chunked body.
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// The relay's events: an initial with a state that mentions a stamp of its
// own (which must not be read), a comment, two updates, one event in two
// chunks.
std::vector<std::string> relay_events() {
    // The 99 would show up as the initial's stamp if its data were read. The 0 checks that a stamp
    // of zero counts as present. The last update lacks its blank line until the fifth piece, so it
    // completes only there.
    return {
        "id: 1799-4\nevent: initial\ndata: {\"extrapolatedClock\":{\"seq\":99}}\n\n",
        ": keep-alive-text\n\n",
        "id: 1799-5\nevent: update\ndata: {\"extrapolatedClock\":{\"seq\":0,\"utc\":\"x\"}}\n\n",
        "id: 1799-6\nevent: update\ndata: {\"timingData\":{},\"extrapolatedClock\":{\"seq\":1}}\n",
        "\n",
    };
}

// One deflate stream runs through all the pieces, so a later piece can be decoded only after the
// earlier ones. There is no Z_FINISH, hence no gzip trailer: the body looks like that of a
// connection still open.
std::string gzipped(const std::vector<std::string>& pieces) {
    z_stream z{};
    // 31 is 15 + 16: a window of 2^15 bytes, with the 16 asking zlib for a gzip wrapper instead of
    // its own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    for (const std::string& piece : pieces) {
        char buffer[4096];
        // next_in is a pointer to non-const unless ZLIB_CONST is defined; deflate only reads
        // through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        // A full buffer may mean that more output is waiting, so the piece is finished only when
        // deflate leaves room. The sync flush pushes out everything the piece produced, so its
        // event can be decoded without the next piece.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, Z_SYNC_FLUSH);
            out += chunk(std::string_view(buffer, sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

std::string wire(bool gzip) {
    std::string bytes(head);
    if (gzip) {
        // The head ends with the blank line's CRLF. Inserting two bytes before the end puts the
        // new field after the last header and keeps the blank line last.
        bytes.insert(bytes.size() - 2, "content-encoding: gzip\r\n");
        return bytes + gzipped(relay_events());
    }
    // No chunk of size 0 follows, because feed() returns false at the end of the body and the test
    // wants true for every read.
    for (const std::string& event : relay_events()) {
        bytes += chunk(event);
    }
    return bytes;
}

// One way of cutting the wire bytes into reads. The name becomes the suffix of the test's name,
// where googletest accepts only letters, digits and underscores.
struct Cut {
    const char* name;
    bool gzip;
    std::size_t piece;  // bytes fed at a time
};

class EventStreamCuts : public testing::TestWithParam<Cut> {};

TEST_P(EventStreamCuts, EveryEventWithItsKindIdAndStampWhereverTheReadsEnd) {
    const std::string bytes = wire(GetParam().gzip);
    EventStream stream;
    std::vector<StreamEvent> events;
    // The same stream and vector serve every read, so a line, chunk or gzip block cut in two has
    // to be carried over inside the stream. substr shortens the last piece, and a piece of 1 << 20
    // takes all the bytes in one read.
    for (std::size_t at = 0; at < bytes.size(); at += GetParam().piece) {
        ASSERT_TRUE(stream.feed(std::string_view(bytes).substr(at, GetParam().piece), events))
            << stream.error();
    }
    EXPECT_EQ(stream.compressed(), GetParam().gzip);
    // Five pieces make three events: the comment is none, and the last two pieces are one. The
    // assertion stops the test here because the lines below index the vector.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, EventKind::initial);
    EXPECT_EQ(events[0].sequence, 4u);
    EXPECT_FALSE(events[0].stamp);  // the state is passed over
    EXPECT_EQ(events[1].kind, EventKind::update);
    EXPECT_EQ(events[1].epoch, "1799");
    EXPECT_EQ(events[1].sequence, 5u);
    // An empty optional does not equal 0u, so this tells a stamp of zero from a missing one.
    EXPECT_EQ(events[1].stamp, 0u);
    EXPECT_EQ(events[2].sequence, 6u);
    EXPECT_EQ(events[2].stamp, 1u);
}

// Reads of one byte end at every possible place, between a CR and its LF or inside a chunk size
// too; reads of seven mix whole and cut parts.
INSTANTIATE_TEST_SUITE_P(Reads, EventStreamCuts,
                         testing::Values(Cut{"whole", false, 1 << 20}, Cut{"bytes", false, 1},
                                         Cut{"sevens", false, 7}, Cut{"gzip_whole", true, 1 << 20},
                                         Cut{"gzip_bytes", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventStreamTest, AStreamThatEndsOrIsNoEventStreamFails) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"status 503", "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n"},
        {"not chunked", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"},
        {"last chunk",
         std::string(head) + chunk("id: 1-1\nevent: initial\ndata: {}\n\n") + "0\r\n\r\n"},
        {"bad chunk size", std::string(head) + "zz\r\n"},
    };
    // Each case is fed in a single call to a stream of its own. In "last chunk" the event is well
    // formed, so it is the end of the body alone that makes feed() return false.
    for (const Case& c : cases) {
        EventStream stream;
        std::vector<StreamEvent> events;
        EXPECT_FALSE(stream.feed(c.bytes, events)) << c.name;
        EXPECT_FALSE(stream.error().empty()) << c.name;
    }
}

// Builds an event as the parser would hand it over. Without a sequence has_id is false as well,
// though the epoch stays filled in; the stamp is left empty.
StreamEvent event(EventKind kind, std::optional<std::uint64_t> sequence,
                  std::string epoch = "1799") {
    StreamEvent e;
    e.kind = kind;
    e.has_id = sequence.has_value();
    e.epoch = std::move(epoch);
    e.sequence = sequence;
    return e;
}

TEST(StreamCheckTest, CountsEveryWayARunOfEventsBreaks) {
    constexpr auto initial = EventKind::initial;
    constexpr auto update = EventKind::update;
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        StreamCounts expected;
    };
    // From 4 to 7, events 5 and 6 are lost. After the second 5, the 3 is also a repeat and must
    // not move the position back, or the 6 would count as a gap. The initial 9 after 5 adds 6, 7
    // and 8 to lost. A changed epoch costs one bad id, and 1800-2 then follows 1800-1 without
    // another.
    const std::vector<Case> cases{
        {"consecutive", {event(initial, 4), event(update, 5), event(update, 6)}, {.events = 3}},
        {"a gap of two", {event(initial, 4), event(update, 7)}, {.events = 2, .lost = 2}},
        {"twice and older",
         {event(initial, 4), event(update, 5), event(update, 5), event(update, 3),
          event(update, 6)},
         {.events = 5, .repeated = 2}},
        {"a fresh initial past a gap",
         {event(initial, 4), event(update, 5), event(initial, 9), event(update, 10)},
         {.events = 4, .lost = 3, .late_initials = 1}},
        {"an update first",
         {event(update, 5), event(update, 6)},
         {.events = 2, .first_not_initial = 1}},
        {"no id",
         {event(initial, 4), event(update, std::nullopt), event(update, 5)},
         {.events = 3, .bad_ids = 1}},
        {"another epoch",
         {event(initial, 4), event(update, 5), event(update, 1, "1800"), event(update, 2, "1800")},
         {.events = 4, .bad_ids = 1}},
        {"other events are not counted",
         {event(initial, 4), event(EventKind::other, std::nullopt), event(update, 5)},
         {.events = 2}},
    };
    for (const Case& c : cases) {
        // A fresh check for each case, since it remembers its position between events. Counters a
        // case does not name keep their defaults and are compared too, so a break counted under a
        // second heading fails the test.
        StreamCheck check;
        for (const StreamEvent& e : c.events) {
            check.take(e);
        }
        const StreamCounts& got = check.counts();
        EXPECT_EQ(got.events, c.expected.events) << c.name;
        EXPECT_EQ(got.lost, c.expected.lost) << c.name;
        EXPECT_EQ(got.repeated, c.expected.repeated) << c.name;
        EXPECT_EQ(got.late_initials, c.expected.late_initials) << c.name;
        EXPECT_EQ(got.bad_ids, c.expected.bad_ids) << c.name;
        EXPECT_EQ(got.first_not_initial, c.expected.first_not_initial) << c.name;
        EXPECT_EQ(got.clean(), c.expected.clean()) << c.name;
    }
}

}  // namespace
}  // namespace fleetbench
