#include "client/message.hpp"

#include <gtest/gtest.h>

#include "data/json.hpp"
#include "log/capture.hpp"

namespace client::message {
namespace {

// A message written as text, for comparison: "initial <document>" or
// "updates" followed by " <topic>=<document>" per pair; "none" for no message.
std::string describe(const std::optional<Message>& message) {
    if (!message) {
        return "none";
    }
    if (const auto* initial = std::get_if<Initial>(&*message)) {
        return "initial " + data::to_json(initial->state);
    }
    std::string text = "updates";
    for (const Update& u : std::get<Updates>(*message).updates) {
        text += " " + u.topic + "=" + data::to_json(u.document);
    }
    return text;
}

struct FrameCase {
    const char* frame;
    const char* outcome;
};

TEST(ParseTest, TurnsFramesIntoMessages) {
    const FrameCase cases[] = {
        {"{}", "none"},
        {R"({"C":"x","M":[]})", "none"},
        {R"({"M":{"0":1}})", "none"},
        {R"([{"R":1}])", "none"},
        {"not json", "none"},
        {R"({"M":[{"A":["X",{}]}]} trailing)", "none"},
        {R"({"R":{"Heartbeat":{"Utc":"t","_kf":true},"TopThree":{}},"I":"1"})",
         R"(initial {"heartbeat":{"utc":"t"},"topThree":{}})"},
        {R"({"R":null})", "initial null"},
        {R"({"R":[{"A":1}]})", R"(initial [{"a":1}])"},
        {R"({"R":{"LapCount":{}},"M":[{"A":["TrackStatus",{}]}]})", R"(initial {"lapCount":{}})"},
        {R"({"M":[{"H":"Streaming","M":"feed","A":["TimingData",{"Lines":{"44":{"GapToLeader":"+1.2"}}},"ts"]}]})",
         R"(updates timingData={"lines":{"44":{"gapToLeader":"+1.2"}}})"},
        {R"({"M":[{"A":["LapCount",{"CurrentLap":3}]},{"A":["LapCount",{"CurrentLap":4}]}]})",
         R"(updates lapCount={"currentLap":3} lapCount={"currentLap":4})"},
        {R"({"M":[{"A":[5,{}]},{"A":["TeamRadio"]},{"B":1}]})", "updates"},
        {R"({"M":[{"A":["WeatherData",null]}]})", "updates weatherData=null"},
        {R"({"M":[{"A":{"0":"TrackStatus","1":{"Status":"1"}}}]})",
         R"(updates trackStatus={"status":"1"})"},
        {R"({"M":[7,"x",{"A":["CarData.z","H4sI+/="]}]})", R"(updates carDataZ="H4sI+/=")"},
        {R"({"M":[{"A":["SessionInfo",{"Name":"Race"}]},{"A":["Position.z","eJy"]}]})",
         R"(updates sessionInfo={"name":"Race"} positionZ="eJy")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(parse(c.frame)), c.outcome) << c.frame;
    }
}

// A frame of more values than the limit gives no message, and one WARN line.
TEST(ParseTest, AFrameOfTooManyValuesIsDropped) {
    // The frame object, "M", its element, "A", the topic, the array and its
    // two numbers: eight values.
    const std::string frame = R"({"M":[{"A":["T",[1,2]]}]})";
    struct Case {
        std::size_t limit;
        const char* outcome;
    };
    for (const Case& c : {Case{8, "updates t=[1,2]"}, Case{7, "none"}, Case{1, "none"}}) {
        SCOPED_TRACE(c.limit);
        logging::Capture capture("client::message=warn");
        EXPECT_EQ(describe(parse(frame, c.limit)), c.outcome);
        const auto lines = capture.lines();
        if (std::string(c.outcome) != "none") {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::warn);
        EXPECT_EQ(lines[0].target, "client::message");
        EXPECT_EQ(lines[0].message, "message dropped: too many values");
        EXPECT_EQ(lines[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                       {"limit", std::to_string(c.limit)},
                                       {"bytes", std::to_string(frame.size())}}));
    }
    // Invalid JSON is dropped without a word, as before.
    logging::Capture capture("client::message=warn");
    EXPECT_EQ(describe(parse("{\"M\":[", 100)), "none");
    EXPECT_TRUE(capture.lines().empty());
}

// The upstream chooses how often: the lines are limited like every line
// that someone outside can cause.
TEST(ParseTest, RefusalLinesAreRateLimited) {
    const std::string frame = "[1,2,3]";
    logging::Capture capture("client::message=warn");
    for (int i = 0; i < 15; ++i) {
        EXPECT_FALSE(parse(frame, 2));
    }
    const std::size_t lines = capture.lines().size();
    EXPECT_GE(lines, 10u);  // the burst
    EXPECT_LT(lines, 15u);  // a refill of one line every 200 ms cannot make up five
}

TEST(ParseTest, TooDeepFrameGivesNoMessage) {
    std::string deep =
        R"({"M":[{"A":["T",)" + std::string(130, '[') + std::string(130, ']') + "]}]}";
    EXPECT_EQ(describe(parse(deep)), "none");
}

}  // namespace
}  // namespace client::message
