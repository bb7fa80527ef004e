// The .env file: variables for the environment, filled in at start-up.
//
// One assignment per line, NAME=value, where NAME is [A-Za-z_][A-Za-z0-9_]*.
// Blank lines and lines whose first non-blank character is "#" are skipped; a
// line may start with "export " and may end in CR (CRLF files); blanks around
// NAME, "=" and the value are ignored; a UTF-8 byte-order mark at the start of
// the file is skipped. The value is one of:
//   - unquoted: the rest of the line, up to a "#" that follows a blank (a
//     comment); inner blanks and quotes are kept as they are;
//   - 'single quoted': every character literally up to the next "'";
//   - "double quoted": up to the next unescaped '"', with the escapes \n, \r,
//     \t, \" and \\ (backslash); any other backslash is kept with the
//     character after it.
// A quoted value may be followed by blanks and a "#" comment, nothing else.
// References like ${OTHER} are not expanded. Values span one line only.
//
// Any other line is malformed: loading stops there, and the assignments before
// it stay applied. Every failure (no file, an unreadable one, a malformed
// line) is silent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

struct Assignment {
    std::string name;
    std::string value;

    bool operator==(const Assignment&) const = default;
};

// The assignments of a .env text, in order, up to its first malformed line.
[[nodiscard]] std::vector<Assignment> parse_dotenv(std::string_view content);

// The first regular file named ".env" in start, then in each of its parents up
// to the root; nothing when there is none. start is taken relative to the
// working directory when it is relative.
[[nodiscard]] std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Loads find_dotenv(start): every variable that is unset before loading takes
// its value from the file (the last assignment of a name wins); a variable
// already in the environment keeps its value. Silent on every failure.
// Changes the environment: call before any other thread starts.
void load_dotenv_from(const std::filesystem::path& start);

// load_dotenv_from(the working directory).
void load_dotenv();

}  // namespace env
