// What the fleet keeps on its servers: a message or a snapshot read back is
// the one written, to the byte of every event made from it; long texts are
// kept deflated; anything else is refused with a reason.
#include "fleet/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/json.hpp"
#include "feed/sse_text.hpp"

namespace live::fleet {
namespace {

// Sends messages, snapshots and raw texts through the fleet's encode and decode or pack and unpack
// functions and compares what comes back with what went in. Two helpers build the messages from
// JSON literals: one wraps a whole document, the other a list of topic and document pairs.
// Malformed input must come back as a failed result.
client::Message initial(const char* document) {
    return client::message::Initial{*data::read_json(document)};
}

// Pairs stay in a vector because order and repeated topics matter: one message below names
// timingData twice. The documents must be valid JSON, as the parse result is dereferenced
// unchecked.
client::Message updates(std::vector<std::pair<const char*, const char*>> pairs) {
    client::message::Updates u;
    for (auto [topic, document] : pairs) {
        u.updates.push_back({topic, *data::read_json(document)});
    }
    return u;
}

TEST(FleetWireTest, AMessageReadBackMakesTheSameEvent) {
    // The values are ones a careless round trip would alter: 18446744073709551615 is the largest
    // unsigned 64-bit integer and loses digits as a double, and -0 loses its sign as an integer.
    const std::vector<client::Message> messages = {
        initial("{}"),
        initial(
            R"({"b":[1,-2,3.25,1e300,0.1],"a":{"s":"\u00e9\ud83d\ude00\n\"","n":null,"t":true}})"),
        updates({}),
        updates({{"timingData", R"({"lines":{"1":{"gap":"+0.1"}}})"},
                 {"timingData", "{}"},
                 {"x\"y", "[]"}}),
        updates({{"weather", "-0"}, {"lapCount", "18446744073709551615"}}),
    };
    for (const client::Message& message : messages) {
        const std::string text = encode_message(message);
        SCOPED_TRACE(text);
        result::Result<client::Message, std::string> back = decode_message(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(feed::sse_event(*back), feed::sse_event(message));
        // Encoding the decoded message again must give the same text, so repeated trips cannot
        // drift.
        EXPECT_EQ(encode_message(*back), text);
    }
}

TEST(FleetWireTest, ASnapshotReadBackIsTheStateAtItsSequence) {
    const data::Value state = *data::read_json(R"({"a":{"b":[1,2.5,"c"]}})");
    const std::string text = encode_snapshot("1799000000000", 42, state);
    result::Result<Snapshot, std::string> back = decode_snapshot(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->epoch, "1799000000000");
    EXPECT_EQ(back->sequence, 42u);
    EXPECT_EQ(back->state, state);
}

TEST(FleetWireTest, TextsThatAreNoMessageOrSnapshotAreRefused) {
    // A message has exactly one of "i" and "u", and "u" is an array of two-element entries with a
    // string topic first; the rows from "{}" on each break one of these rules.
    const char* not_messages[] = {
        "",
        "[]",
        "{\"i\":1",
        "{}",
        R"({"i":{},"u":[]})",
        R"({"x":{}})",
        R"({"u":{}})",
        R"({"u":[["a"]]})",
        R"({"u":[[1,{}]]})",
        R"({"u":[["a",{},3]]})",
    };
    for (const char* text : not_messages) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_message(text));
    }
    // The first three rows each lack one of the three members; the others have all three, but with
    // a numeric epoch or a sequence that is negative or fractional.
    const char* not_snapshots[] = {
        R"({"d":{},"e":"1"})",     R"({"d":{},"s":1})",          R"({"e":"1","s":1})",
        R"({"d":{},"e":1,"s":1})", R"({"d":{},"e":"1","s":-1})", R"({"d":{},"e":"1","s":1.5})",
    };
    for (const char* text : not_snapshots) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_snapshot(text));
    }
}

TEST(FleetWireTest, LongTextsAreKeptDeflatedShortOnesAsTheyAre) {
    const std::string short_text = R"({"u":[["a",1]]})";
    EXPECT_EQ(pack(short_text), short_text);
    std::string long_text = "{\"i\":[";
    // The numbers repeat every 97 entries, so the roughly 14,500 bytes deflate to well under half.
    // The closing 0 takes up the last comma.
    for (int i = 0; i < 5000; ++i) {
        long_text += std::to_string(i % 97) + ",";
    }
    long_text += "0]}";
    const std::string packed = pack(long_text);
    EXPECT_EQ(packed.front(), 'z');
    EXPECT_LT(packed.size(), long_text.size() / 2);
    result::Result<std::string, std::string> back = unpack(packed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, long_text);
    // Text without the leading z passes through unpack unchanged, so short and deflated texts can
    // be read by the same call.
    EXPECT_EQ(*unpack(short_text), short_text);
    // Cut short, or not zlib at all.
    EXPECT_FALSE(unpack(packed.substr(0, packed.size() / 2)));
    // The leading z marks this as deflated, so it must fail and not come back as plain text.
    EXPECT_FALSE(unpack("znot zlib"));
}

}  // namespace
}  // namespace live::fleet
