// The log's line format from LIVE_LOG_FORMAT, read from a map.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "env_settings/env_settings.hpp"

namespace {

// The map moves into the returned function, so a temporary map can be passed. Names that aren't in
// it read as unset.
env::Lookup lookup_in(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Unset and empty both mean text, and the case of the letters doesn't matter: "Json" gives json
// just as "json" does.
TEST(LogFormat, TextUnlessJsonIsAsked) {
    const std::vector<std::pair<std::optional<std::string>, logging::Format>> rows = {
        {std::nullopt, logging::Format::text}, {"", logging::Format::text},
        {"text", logging::Format::text},       {"TEXT", logging::Format::text},
        {"json", logging::Format::json},       {"Json", logging::Format::json},
    };
    for (const auto& [value, format] : rows) {
        // The label keeps the unset row apart from the row with an empty string in a failure
        // message.
        SCOPED_TRACE(value.value_or("(unset)"));
        std::map<std::string, std::string> vars;
        // An unset row leaves the map empty instead of storing "", so both ways of giving no
        // format are tried.
        if (value) {
            vars["LIVE_LOG_FORMAT"] = *value;
        }
        const auto read = env_settings::log_format(lookup_in(vars));
        // The result is dereferenced below, so a failed read must end the test here.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, format);
    }
}

// The message quotes the value as it was given. Blanks are not trimmed, so " json" is refused, and
// a byte that isn't valid UTF-8 appears as a written \xff instead of the raw byte.
TEST(LogFormat, AnythingElseIsTheReasonStartUpFails) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"xml", R"(LIVE_LOG_FORMAT must be "text" or "json", not "xml")"},
        {" json", R"(LIVE_LOG_FORMAT must be "text" or "json", not " json")"},
        {"json,text", R"(LIVE_LOG_FORMAT must be "text" or "json", not "json,text")"},
        {"j\xffson", R"(LIVE_LOG_FORMAT must be "text" or "json", not "j\xffson")"},
    };
    for (const auto& [value, reason] : rows) {
        SCOPED_TRACE(value);
        const auto read = env_settings::log_format(lookup_in({{"LIVE_LOG_FORMAT", value}}));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), reason);
    }
}

}  // namespace
