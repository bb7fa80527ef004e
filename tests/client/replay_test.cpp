// The replay tool's recording format and generated session.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "data/json.hpp"
#include "replay/generate.hpp"
#include "replay/recording.hpp"
#include "replay/server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Recording, FormatReadsBack) {
    replay::Recording recording;
    recording.state = R"({"A":1})";
    recording.frames = {replay::Frame{0ms, R"({"M":[]})"}, replay::Frame{0ms, "x y"},
                        replay::Frame{1500ms, "{}"}};
    auto read = replay::parse_recording(replay::format_recording(recording));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, recording.state);
    ASSERT_EQ(read->frames.size(), 3u);
    EXPECT_EQ(read->frames[1].text, "x y");
    EXPECT_EQ(read->frames[2].offset, 1500ms);
}

TEST(Recording, MalformedLinesRejected) {
    for (const char* text : {"12\n", "x {}\n", "-5 {}\n", "10 {}\n5 {}\n", "0 {}\nstate {}\n",
                             "state {}\nstate {}\n"}) {
        auto read = replay::parse_recording(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with("line ")) << read.error();
    }
    EXPECT_TRUE(replay::parse_recording("# only a comment\r\n\n"));
}

TEST(GeneratedSession, SameSeedSameSessionOtherSeedOther) {
    replay::GenerateOptions options;
    options.duration = 5s;
    replay::Recording a = replay::generate_session(options);
    replay::Recording b = replay::generate_session(options);
    options.seed = 2;
    replay::Recording c = replay::generate_session(options);
    EXPECT_EQ(replay::format_recording(a), replay::format_recording(b));
    EXPECT_NE(replay::format_recording(a), replay::format_recording(c));
}

TEST(GeneratedSession, InitialStateAndFramesInUpstreamForm) {
    replay::GenerateOptions options;
    options.duration = 60s;
    replay::Recording recording = replay::generate_session(options);

    EXPECT_GE(recording.state.size(), 250u * 1024);
    EXPECT_LE(recording.state.size(), 500u * 1024);
    auto state = data::read_json(recording.state);
    ASSERT_TRUE(state && state->is_object());
    EXPECT_EQ(state->as_object().size(), 20u);
    const data::Value* lines = data::find_pointer(*state, "/TimingData/Lines");
    ASSERT_TRUE(lines && lines->is_object());
    EXPECT_EQ(lines->as_object().size(), 20u);
    EXPECT_TRUE(data::find_pointer(*state, "/TimingData/Lines/44/Sectors/0"));

    EXPECT_EQ(recording.frames.size(), 1200u);  // 20 a second
    std::set<std::string> topics;
    for (const replay::Frame& frame : recording.frames) {
        ASSERT_EQ(frame.text.rfind(R"({"M":[{"H":"Streaming","M":"feed","A":[")", 0), 0u);
        auto value = data::read_json(frame.text);
        ASSERT_TRUE(value) << frame.text;
        for (const data::Value& call : data::find_pointer(*value, "/M")->as_array()) {
            const data::Value* topic = data::find_pointer(call, "/A/0");
            ASSERT_TRUE(topic && topic->is_string());
            topics.insert(topic->as_string());
            if (topic->as_string() == "SessionInfo") {
                // A session change would make the client reconnect.
                EXPECT_FALSE(data::find_pointer(call, "/A/1/Name"));
            }
        }
    }
    for (const char* topic : {"TimingData", "CarData.z", "Position.z", "Heartbeat",
                              "ExtrapolatedClock", "WeatherData", "SessionInfo"}) {
        EXPECT_TRUE(topics.count(topic)) << topic;
    }
}

TEST(Subscribe, RecognisedOnlyInItsShape) {
    EXPECT_TRUE(
        replay::is_subscribe(R"({"H":"Streaming","M":"Subscribe","A":[["Heartbeat"]],"I":1})"));
    EXPECT_FALSE(replay::is_subscribe(R"({"H":"Streaming","M":"Subscribe","A":["Heartbeat"]})"));
    EXPECT_FALSE(replay::is_subscribe(R"({"H":"Other","M":"Subscribe","A":[[]]})"));
    EXPECT_FALSE(replay::is_subscribe("not json"));
}

}  // namespace
