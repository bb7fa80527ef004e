// What the benchmark's clients read from an event stream, what its upstream
// answers a relay that comes back, and the topic selections it asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/json.hpp"
#include "feed.hpp"
#include "replay/generate.hpp"
#include "stream_decoder.hpp"
#include "topic_sets.hpp"

namespace fanout {
namespace {

// What decode() hands back: the events in the order they were completed, and the decoder's last id
// once the whole body is in.
struct Decoded {
    std::vector<Event> events;
    std::string last_id;
};

// The events of an uncompressed body fed `piece` bytes at a time.
Decoded decode(const std::string& body, std::size_t piece, bool check_json = false) {
    // With body_only framing the test bodies need no response head and no chunk sizes; their first
    // byte is already event text.
    StreamDecoder decoder(check_json, StreamDecoder::Framing::body_only);
    Decoded decoded;
    // piece must be above zero or the loop never ends. substr shortens the last piece: 16 bytes at
    // 7 a time go in as 7, 7 and 2. An empty body feeds nothing.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
        // value. A broken stream is therefore reported and the loop goes on.
        EXPECT_TRUE(decoder.feed(std::string_view(body).substr(at, piece), decoded.events))
            << decoder.error();
    }
    // last_id() returns a reference into the decoder, which ends with this function, so the id is
    // copied out here.
    decoded.last_id = decoder.last_id();
    return decoded;
}

// The data line of an update and the blank line that ends the event. The event and id lines are
// left to the caller, which puts them in front.
std::string update(std::uint64_t seq) {
    return R"(data: {"extrapolatedClock":{"seq":)" + std::to_string(seq) + "}}\n\n";
}

TEST(StreamDecoder, EventsWithAndWithoutIds) {
    // The data carries seq 1, yet the cases below expect no seq for an initial: the stamp is
    // reported for updates alone. The line ends sit in a literal of their own because a raw string
    // would keep \n as two characters.
    const std::string initial = R"(data: {"extrapolatedClock":{"seq":1},"timingData":{}})"
                                "\n\n";
    struct Case {
        const char* name;
        std::string body;
        std::vector<EventKind> kinds;
        // Runs parallel to kinds and must be as long, since the checks index both by the same i.
        std::vector<std::optional<std::uint64_t>> seqs;
        std::string last_id;
    };
    const Case cases[] = {
        {"no ids",
         "event: initial\n" + initial + "event: update\n" + update(2),
         {EventKind::initial, EventKind::update},
         {std::nullopt, 2},
         ""},
        // The relay writes the id line first: the name comes second.
        {"id lines first",
         "id: 9-1\nevent: initial\n" + initial + "id: 9-2\nevent: update\n" + update(2),
         {EventKind::initial, EventKind::update},
         {std::nullopt, 2},
         "9-2"},
        {"id after the name",
         "event: update\nid: 9-7\n" + update(7),
         {EventKind::update},
         {7},
         "9-7"},
        // EventSource keeps the last id it saw across events without one.
        {"an event without id keeps the last one",
         "id: 9-3\nevent: update\n" + update(3) + "event: update\n" + update(4),
         {EventKind::update, EventKind::update},
         {3, 4},
         "9-3"},
        {"the retry field and a keep-alive",
         "retry: 4711\n\n: keep-alive-text\n\nid: 9-5\nevent: update\n" + update(5),
         {EventKind::other, EventKind::keep_alive, EventKind::update},
         {std::nullopt, std::nullopt, 5},
         "9-5"},
        {"an initial that carries the id alone",
         "id: 9-4\nevent: initial\n" + initial,
         {EventKind::initial},
         {std::nullopt},
         "9-4"},
    };
    for (const Case& c : cases) {
        // One byte at a time splits every field name and line end, seven cuts at shifting places,
        // and the full size gives the decoder everything in one call. The events must not depend
        // on the cuts.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
            // Reading the data as JSON may change the cost but not the result, so both modes share
            // one set of expectations.
            for (const bool check_json : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                             (check_json ? ", data read as JSON" : ""));
                const Decoded decoded = decode(c.body, piece, check_json);
                // This one has to stop the test: the loop below indexes decoded.events up to the
                // expected count.
                ASSERT_EQ(decoded.events.size(), c.kinds.size());
                for (std::size_t i = 0; i < c.kinds.size(); ++i) {
                    EXPECT_EQ(decoded.events[i].kind, c.kinds[i]) << "event " << i;
                    EXPECT_EQ(decoded.events[i].seq, c.seqs[i]) << "event " << i;
                    // valid starts out true, so this tells something only when check_json is on.
                    // Events without data, such as the retry field and the keep-alive, must stay
                    // valid too.
                    EXPECT_TRUE(decoded.events[i].valid) << "event " << i;
                }
                EXPECT_EQ(decoded.last_id, c.last_id);
            }
        }
    }
}

// A session small enough to follow by hand: three topics in the state and two frames. The first
// frame changes a gap from +1.0 to +2.0; the second holds two messages, one appending to an array
// and one bringing a new topic.
replay::Recording small_session() {
    replay::Recording recording;
    // The topics stand out of byte order here on purpose of the comparison below, whose expected
    // texts list them sorted.
    recording.state =
        R"({"TimingData":{"Lines":{"1":{"Gap":"+1.0"}}},"RaceControlMessages":{"Messages":[{"Message":"A"}]},"Heartbeat":{"_kf":true}})";
    recording.frames = {
        {std::chrono::milliseconds(0),
         R"({"M":[{"H":"Streaming","M":"feed","A":["TimingData",{"Lines":{"1":{"Gap":"+2.0"}}},"t"]}]})"},
        {std::chrono::milliseconds(50),
         R"({"M":[{"H":"Streaming","M":"feed","A":["RaceControlMessages",{"Messages":[{"Message":"B"}]},"t"]},{"H":"Streaming","M":"feed","A":["TrackStatus",{"Status":"1"},"t"]}]})"},
    };
    return recording;
}

// The "R" member of a subscription reply, as a value.
data::Value state_of(const std::string& reply) {
    auto document = data::read_json(reply);
    EXPECT_TRUE(document);
    const data::Value* state = document ? document->as_object().find("R") : nullptr;
    EXPECT_NE(state, nullptr);
    // A copy, since state points into the document that ends here. A reply that cannot be read has
    // already failed an EXPECT, and the empty value lets the caller's comparison run without a
    // null pointer.
    return state != nullptr ? *state : data::Value();
}

TEST(Feed, ReplyAfterFramesHoldsWhatTheyDid) {
    const Feed feed(small_session());
    struct Case {
        // How many frames have been played. The stamp in the state is that of the last one, so it
        // is played - 1, and with 0 there is no stamp at all.
        std::uint64_t played;
        const char* state;
    };
    const Case cases[] = {
        {0,
         R"({"Heartbeat":{"_kf":true},"RaceControlMessages":{"Messages":[{"Message":"A"}]},"TimingData":{"Lines":{"1":{"Gap":"+1.0"}}}})"},
        {1,
         R"({"ExtrapolatedClock":{"Seq":0},"Heartbeat":{"_kf":true},"RaceControlMessages":{"Messages":[{"Message":"A"}]},"TimingData":{"Lines":{"1":{"Gap":"+2.0"}}}})"},
        // An array update is appended; a topic the state lacked is added.
        {2,
         R"({"ExtrapolatedClock":{"Seq":1},"Heartbeat":{"_kf":true},"RaceControlMessages":{"Messages":[{"Message":"A"},{"Message":"B"}]},"TimingData":{"Lines":{"1":{"Gap":"+2.0"}}},"TrackStatus":{"Status":"1"}})"},
        // The frames play in a loop: the third is the first again, stamped 2.
        {3,
         R"({"ExtrapolatedClock":{"Seq":2},"Heartbeat":{"_kf":true},"RaceControlMessages":{"Messages":[{"Message":"A"},{"Message":"B"}]},"TimingData":{"Lines":{"1":{"Gap":"+2.0"}}},"TrackStatus":{"Status":"1"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.played) + " frames");
        // The comparison is on the JSON text, so the order of the keys counts as well as their
        // values.
        EXPECT_EQ(data::to_json(state_of(feed.reply_after(c.played))), c.state);
    }
    // Compares the whole replies, not just their "R" member.
    EXPECT_EQ(feed.reply_after(0), feed.subscription_reply());
}

TEST(Feed, TopicsAreNamedAsTheRelayNamesThem) {
    const Feed feed(small_session());
    // The list comes from the starting state: trackStatus, which only a frame brings, is not in
    // it, nor is the stamp's topic.
    EXPECT_EQ(feed.topics(),
              (std::vector<std::string>{"heartbeat", "raceControlMessages", "timingData"}));
}

// The fixed seed keeps the generated session, and with it the selections tested below, the same
// from run to run.
std::vector<std::string> generated_topics() {
    replay::GenerateOptions options;
    options.seed = 7;
    options.duration = std::chrono::seconds(1);
    return Feed(replay::generate_session(options)).topics();
}

TEST(TopicSets, DistinctSelectionsEachWithTheStamp) {
    const std::vector<std::string> topics = generated_topics();
    // Without these two topics the first selection would leave nothing out and be described as
    // "every topic".
    ASSERT_TRUE(std::binary_search(topics.begin(), topics.end(), "carDataZ"));
    ASSERT_TRUE(std::binary_search(topics.begin(), topics.end(), "positionZ"));
    // At most eight selections are named ones, so 64 has to go on into the scrambled subsets.
    for (const std::size_t count : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
        SCOPED_TRACE(std::to_string(count) + " selections");
        const std::vector<Selection> chosen = choose_selections(topics, count);
        ASSERT_EQ(chosen.size(), count);
        EXPECT_EQ(describe(chosen[0], topics), "all but carDataZ,positionZ");
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const Selection& selection = chosen[i];
            EXPECT_TRUE(std::is_sorted(selection.begin(), selection.end())) << i;
            EXPECT_TRUE(std::binary_search(selection.begin(), selection.end(), stamp_topic)) << i;
            for (const std::string& topic : selection) {
                EXPECT_TRUE(std::binary_search(topics.begin(), topics.end(), topic))
                    << i << ": " << topic;
            }
            // Comparing with the earlier ones alone covers each pair once.
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_NE(selection, chosen[j]) << i << " and " << j;
            }
        }
    }
}

TEST(TopicSets, EverySelectionOfAFewTopicsThenNoMore) {
    const std::vector<std::string> topics{"extrapolatedClock", "lapCount", "weatherData"};
    // The stamp's topic with any subset of the other two: four in all.
    const std::vector<Selection> all = choose_selections(topics, 4);
    // The named selections already give all four here: all three topics, the stamp alone, the
    // stamp with lapCount, and the stamp with weatherData. The others repeat one of these and are
    // dropped.
    ASSERT_EQ(all.size(), 4U);
    EXPECT_NE(std::find(all.begin(), all.end(), Selection{"extrapolatedClock"}), all.end());
    // Two other topics make 2^2 = 4 subsets, so a fifth selection cannot exist and the call throws
    // instead of returning a shorter list.
    EXPECT_THROW((void)choose_selections(topics, 5), std::runtime_error);
}

TEST(TopicSets, Described) {
    const std::vector<std::string> topics{"a", "b", "c", "extrapolatedClock"};
    struct Case {
        Selection selection;
        const char* text;
    };
    // The cases leave out none, one of four, and two of four. In the last, two left out is not
    // fewer than two held, so the names are listed.
    const Case cases[] = {
        {{"a", "b", "c", "extrapolatedClock"}, "every topic"},
        {{"a", "b", "extrapolatedClock"}, "all but c"},
        {{"a", "extrapolatedClock"}, "a,extrapolatedClock"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(c.selection, topics), c.text);
    }
    EXPECT_EQ(topics_query({"a", "extrapolatedClock"}), "a,extrapolatedClock");
}

}  // namespace
}  // namespace fanout
