// The log of the executable as JSON lines: every line that it writes, from
// the start through the upstream connection to the stop, is one JSON object
// with the time, level, target, message and fields.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build_info/build_info.hpp"
#include "data/json.hpp"
#include "live_process.hpp"
#include "replay/server.hpp"

namespace e2e {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));  // a line without its newline
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// The first line with this message, or null.
const data::Object* find_line(const std::vector<data::Value>& lines, std::string_view message) {
    for (const data::Value& line : lines) {
        const data::Value* found = line.as_object().find("message");
        if (found != nullptr && found->is_string() && found->as_string() == message) {
            return &line.as_object();
        }
    }
    return nullptr;
}

TEST(JsonLog, EveryLineIsOneObjectWithTheSameMembers) {
    replay::Options quiet;
    quiet.check_credentials = false;
    // Text that the log has to escape: non-ASCII, quotes, a control character.
    quiet.recording.state = R"({"DriverList":{"11":{"FullName":"Sergio P\u00e9rez \"Checo\"\t"}}})";
    quiet.recording.frames.push_back({std::chrono::hours(1), "{}"});
    replay::Server upstream(quiet);

    Environment environment = service_environment();
    // Colours asked for: a JSON line has none all the same.
    environment.set("WS_URL", "ws://" + upstream.base() + "/connect")
        .set("LIVE_LOG", "trace")
        .set("LIVE_LOG_FORMAT", "json")
        .unset("NO_COLOR");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    ASSERT_TRUE(live.wait_for_log(R"("message":"subscribed")")) << live.log();
    // The reply with the state is parsed after the subscription is logged:
    // stopping before its line is written would leave nothing to check.
    ASSERT_TRUE(live.wait_for_log(R"(P\\\\u00e9rez)")) << live.log();
    ::kill(live.pid(), SIGTERM);
    ASSERT_EQ(live.wait_exit(), 0) << live.errors();
    EXPECT_EQ(live.errors(), "");

    const std::string log = live.log();
    ASSERT_TRUE(log.ends_with('\n'));
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    const std::set<std::string> levels = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::vector<data::Value> lines;
    for (const std::string& text : split_lines(log)) {
        SCOPED_TRACE(text);
        auto line = data::read_json(text);
        ASSERT_TRUE(line) << line.error().message();
        const data::Object* members = line->if_object();
        ASSERT_NE(members, nullptr);
        ASSERT_EQ(members->size(), 5u);
        const data::Value* time = members->find("time");
        const data::Value* level = members->find("level");
        const data::Value* target = members->find("target");
        const data::Value* message = members->find("message");
        const data::Value* fields = members->find("fields");
        ASSERT_TRUE(time && time->is_string() && is_timestamp(time->as_string()));
        ASSERT_TRUE(level && level->is_string() && levels.contains(level->as_string()));
        ASSERT_TRUE(target && target->is_string() && !target->as_string().empty());
        ASSERT_TRUE(message && message->is_string());
        ASSERT_TRUE(fields && fields->is_object());
        lines.push_back(std::move(*line));
    }

    const data::Object* start = find_line(lines, "starting live service");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(data::to_json(*start->find("fields")),
              R"({"addr":"127.0.0.1:0","revision":")" + std::string(build_info::revision()) +
                  R"(","version":")" + std::string(build_info::version()) + R"("})");
    const data::Object* workers = find_line(lines, "worker loops");
    ASSERT_NE(workers, nullptr);
    EXPECT_TRUE(workers->find("fields")->as_object().find("workers")->is_number());
    const data::Object* stopping = find_line(lines, "stopping");
    ASSERT_NE(stopping, nullptr);
    EXPECT_EQ(data::to_json(*stopping->find("fields")), R"({"signal":15})");
    // The reply's frame, in the field's printable form, survives the way
    // through JSON unchanged.
    const data::Object* parsing = find_line(lines, "parsing message");
    ASSERT_NE(parsing, nullptr);
    const data::Value* frame = parsing->find("fields")->as_object().find("data");
    ASSERT_TRUE(frame && frame->is_string());
    EXPECT_NE(frame->as_string().find(R"(P\\u00e9rez \\\"Checo\\\"\\t)"), std::string::npos)
        << frame->as_string();
    ASSERT_NE(find_line(lines, "stopped"), nullptr);
}

}  // namespace
}  // namespace e2e
