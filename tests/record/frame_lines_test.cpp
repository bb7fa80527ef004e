// The lines a recording gets from the frames as they arrive, and the cutting
// of the reply's state out of its frame.
#include "record/frame_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace record {
namespace {

using namespace std::chrono_literals;
using Kind = Line::Kind;

// One frame handed to FrameLines; reply marks it as the answer to the subscription.
struct Arrival {
    std::string frame;
    bool reply = false;
    Clock::duration after{};  // since the first arrival
};

// Holds both the lines a case asks for and the lines the test collects, so the two lists compare
// field by field.
struct Expected {
    Kind kind;
    std::string text;
};

struct LinesCase {
    std::string name;
    std::vector<Arrival> arrivals;
    std::vector<Expected> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}

class Lines : public testing::TestWithParam<LinesCase> {};

// One FrameLines takes all arrivals of a case in order, because what a frame becomes depends on
// whether a reply came before it.
TEST_P(Lines, KeepEveryFrameReplayable) {
    const LinesCase& c = GetParam();
    FrameLines lines;
    const Clock::time_point start = Clock::now();
    std::vector<Expected> made;
    for (const Arrival& arrival : c.arrivals) {
        // The arrival time is computed from start, so a case spanning 1600 ms runs without
        // waiting.
        Line line = lines.take(arrival.frame, arrival.reply, start + arrival.after);
        made.push_back({line.kind, std::move(line.text)});
    }
    // Must stop the test on a mismatch: the loop below indexes both lists by the size of one.
    ASSERT_EQ(made.size(), c.lines.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(made[i].kind, c.lines[i].kind);
        EXPECT_EQ(made[i].text, c.lines[i].text);
    }
}

// Built to show up any rewriting of the state: 1.50 would lose its zero, the blank in [1, 2] could
// vanish, and B stands before A. The string value holds an escaped quote and a brace, which would
// mislead a cutter that counts braces without tracking strings.
const std::string reply = R"({"R":{"B":{"x":1.50,"y":[1, 2]},"A":"\"}"},"I":"1"})";
const std::string update = R"({"M":[{"H":"Streaming","M":"feed","A":["A","b","t"]}]})";

// Offsets count from the reply and not from the first arrival: with the reply at 100 ms, updates
// at 100 and 1600 ms get 0 and 1500. Each line break character becomes one blank, so the trailing
// \r\n leaves two before the newline that ends the line. The break between the colon and the state
// lies outside the cut and leaves nothing. Text that is not JSON cannot have its breaks replaced
// without changing it, so it is kept quoted in a comment line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    testing::Values(
        LinesCase{"state_cut_out_as_it_stands_then_offsets_from_the_reply",
                  {{reply, true, 100ms}, {update, false, 100ms}, {update, false, 1600ms}},
                  {{Kind::state, "state {\"B\":{\"x\":1.50,\"y\":[1, 2]},\"A\":\"\\\"}\"}\n"},
                   {Kind::frame, "0 " + update + "\n"},
                   {Kind::frame, "1500 " + update + "\n"}}},
        LinesCase{
            "frames_before_the_reply_become_comments",
            {{R"({"C":"d-1","S":1,"M":[]})", false, 0ms}, {reply, true, 5ms}},
            {{Kind::comment, "# before the subscription reply: {\"C\":\"d-1\",\"S\":1,\"M\":[]}\n"},
             {Kind::state, "state {\"B\":{\"x\":1.50,\"y\":[1, 2]},\"A\":\"\\\"}\"}\n"}}},
        LinesCase{"a_later_reply_is_a_frame",
                  {{reply, true, 0ms}, {reply, true, 20ms}},
                  {{Kind::state, "state {\"B\":{\"x\":1.50,\"y\":[1, 2]},\"A\":\"\\\"}\"}\n"},
                   {Kind::frame, "20 " + reply + "\n"}}},
        LinesCase{"line_breaks_between_json_tokens_become_blanks",
                  {{"{\"R\":\r\n{\"a\":\n1}}", true, 0ms}, {"{\"M\":\n[]}\r\n", false, 1ms}},
                  {{Kind::state, "state {\"a\": 1}\n"}, {Kind::frame, "1 {\"M\": []}  \n"}}},
        LinesCase{"a_line_break_in_text_that_is_not_json_is_kept_quoted",
                  {{reply, true, 0ms}, {"not\njson", false, 1ms}},
                  {{Kind::state, "state {\"B\":{\"x\":1.50,\"y\":[1, 2]},\"A\":\"\\\"}\"}\n"},
                   {Kind::comment, "# a frame with a line break, not JSON: \"not\\njson\"\n"}}},
        LinesCase{"text_that_is_not_json_without_line_breaks_stays_a_frame",
                  {{reply, true, 0ms}, {"garbage", false, 2ms}, {"", false, 3ms}},
                  {{Kind::state, "state {\"B\":{\"x\":1.50,\"y\":[1, 2]},\"A\":\"\\\"}\"}\n"},
                   {Kind::frame, "2 garbage\n"},
                   {Kind::frame, "3 \n"}}},
        // The reader's value, written compactly, where the member cannot be
        // cut out: its name is written with an escape.
        LinesCase{"an_escaped_name_falls_back_to_the_value",
                  {{R"({"\u0052":{"b": 2, "a": 1},"I":"1"})", true, 0ms}},
                  {{Kind::state, "state {\"a\":1,\"b\":2}\n"}}}),
    [](const auto& info) { return info.param.name; });

// Offsets are whole milliseconds rounded down: 999 us after the reply is still 0, and 1000 us is
// 1.
TEST(Lines, OffsetsNeverGoBackward) {
    FrameLines lines;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(lines.take(reply, true, start).kind, Kind::state);
    // The state line is what sets started, so this holds before any ordinary frame has come.
    EXPECT_TRUE(lines.started());
    EXPECT_EQ(lines.take(update, false, start + 999us).text, "0 " + update + "\n");
    EXPECT_EQ(lines.take(update, false, start + 1000us).text, "1 " + update + "\n");
}

// An empty expected means that member_text must find nothing to cut, which covers absent,
// ambiguous and malformed members alike.
struct MemberCase {
    std::string name;
    std::string object;
    std::optional<std::string> expected;
};

void PrintTo(const MemberCase& c, std::ostream* os) {
    *os << c.name;
}

class Member : public testing::TestWithParam<MemberCase> {};

// The name looked up is R in each case; the result must match the source text exactly, inner
// blanks and number spelling included.
TEST_P(Member, IsCutOutAsItStands) {
    const std::optional<std::string_view> found = member_text(GetParam().object, "R");
    if (GetParam().expected) {
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, *GetParam().expected);
    } else {
        // The message is evaluated when the check fails, which is when found holds a value, so the
        // dereference is valid there.
        EXPECT_FALSE(found) << *found;
    }
}

// Blanks around a value are left out and those inside it kept, as in last_with_blanks. Only a
// member of the outermost object counts, so R inside M's object or inside a string is passed over.
// Two members named R give nothing, since neither can be preferred. The escaped name gives nothing
// either, although a JSON parser would read it as R; that is the input for which the fallback case
// above expects the compact value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Member,
    testing::Values(
        MemberCase{"first", R"({"R":{"a":[1,{"b":"}"}]},"I":"1"})", R"({"a":[1,{"b":"}"}]})"},
        MemberCase{"last_with_blanks", "{ \"I\" : \"1\" ,\n \"R\" :\t[ 1 , 2 ] \n}", "[ 1 , 2 ]"},
        MemberCase{"a_number", R"({"R":-1.5e3})", "-1.5e3"},
        MemberCase{"a_literal", R"({"R":null,"I":"1"})", "null"},
        MemberCase{"a_string_with_escaped_quotes", R"({"R":"a\"b\\","I":"1"})", R"("a\"b\\")"},
        MemberCase{"nested_names_do_not_count", R"({"M":{"R":1}})", std::nullopt},
        MemberCase{"a_name_in_a_string_does_not_count", R"({"M":"\"R\":1"})", std::nullopt},
        MemberCase{"missing", R"({"I":"1"})", std::nullopt},
        MemberCase{"empty_object", "{}", std::nullopt},
        MemberCase{"not_an_object", "[1]", std::nullopt},
        MemberCase{"twice", R"({"R":1,"R":2})", std::nullopt},
        MemberCase{"escaped_name", R"({"\u0052":1})", std::nullopt},
        MemberCase{"cut_short", R"({"R":{"a":1)", std::nullopt},
        MemberCase{"unterminated_string", R"({"R":"abc)", std::nullopt},
        MemberCase{"no_colon", R"({"R" 1})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace record
