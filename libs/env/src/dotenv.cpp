/*
 * Finds a .env file by walking up from a directory, parses it line by line and puts its
 * assignments into the process environment. Each line is classified as skipped, an assignment or
 * malformed, and the first malformed one ends parsing with the earlier assignments kept. Loading
 * first notes which names already exist and only then writes, so the file never overrides a
 * variable that was there before.
 */
#include "env/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace env {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_front(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::string_view trim_back(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// Only blanks or a comment may follow a closing quote.
bool only_comment_left(std::string_view rest) {
    rest = trim_front(rest);
    return rest.empty() || rest.front() == '#';
}

// Expects text to start with the opening quote. In 'ab' the closing quote is at 3, so two
// characters are taken from position 1; '' gives an empty value.
std::optional<std::string> single_quoted(std::string_view text) {
    const std::size_t close = text.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(text.substr(close + 1))) {
        return std::nullopt;
    }
    return std::string(text.substr(1, close - 1));
}

std::optional<std::string> double_quoted(std::string_view text) {
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (!only_comment_left(text.substr(i + 1))) {
                return std::nullopt;
            }
            return value;
        }
        // A backslash that ends the line has nothing to escape; it is appended, and the loop then
        // ends without a closing quote.
        if (c != '\\' || i + 1 == text.size()) {
            value += c;
            continue;
        }
        // Advancing i consumes the escaped character, so an escaped quote never reaches the
        // closing-quote test.
        const char next = text[++i];
        switch (next) {
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case '"':
            case '\\':
                value += next;
                break;
            default:
                value += '\\';
                value += next;
                break;
        }
    }
    return std::nullopt;  // no closing quote
}

std::string unquoted(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The caller has trimmed the blanks after "=", so a "#" at index 0 starts a comment and
        // the value is empty. "a#b" is kept whole, while "a #b" becomes "a".
        if (text[i] == '#' && (i == 0 || is_blank(text[i - 1]))) {
            text = text.substr(0, i);
            break;
        }
    }
    return std::string(trim_back(text));
}

enum class LineKind { skip, assignment, malformed };

// Writes out only when it returns LineKind::assignment.
LineKind parse_line(std::string_view line, Assignment& out) {
    // Has to come first: CR is not a blank here, so an otherwise empty CRLF line or one ending in
    // a closing quote would count as malformed.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // Tested before comments are skipped, so a NUL byte inside a comment line stops parsing too.
    if (line.find('\0') != std::string_view::npos) {
        return LineKind::malformed;  // the environment cannot hold it
    }
    line = trim_front(line);
    if (line.empty() || line.front() == '#') {
        return LineKind::skip;
    }
    constexpr std::string_view export_prefix = "export";
    // The blank after the word is required, so "export=1" and "exported=1" assign to variables of
    // those names.
    if (line.starts_with(export_prefix) && line.size() > export_prefix.size() &&
        is_blank(line[export_prefix.size()])) {
        line = trim_front(line.substr(export_prefix.size()));
    }
    std::size_t name_end = 0;
    // The line can be empty here if "export" was followed by blanks alone.
    if (line.empty() || !is_name_start(line.front())) {
        return LineKind::malformed;
    }
    while (name_end < line.size() && is_name_char(line[name_end])) {
        ++name_end;
    }
    const std::string_view name = line.substr(0, name_end);
    std::string_view rest = trim_front(line.substr(name_end));
    if (rest.empty() || rest.front() != '=') {
        return LineKind::malformed;
    }
    rest = trim_front(rest.substr(1));

    std::optional<std::string> value;
    // Only a quote at the very start selects a quoted form; in a"b" the quotes are ordinary
    // characters.
    if (rest.starts_with('\'')) {
        value = single_quoted(rest);
    } else if (rest.starts_with('"')) {
        value = double_quoted(rest);
    } else {
        value = unquoted(rest);
    }
    if (!value) {
        return LineKind::malformed;
    }
    out = Assignment{std::string(name), std::move(*value)};
    return LineKind::assignment;
}

}  // namespace

std::vector<Assignment> parse_dotenv(std::string_view content) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    // Left in place, the mark would be read as the start of the first name and make that line
    // malformed.
    if (content.starts_with(byte_order_mark)) {
        content.remove_prefix(byte_order_mark.size());
    }
    std::vector<Assignment> assignments;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        // A last line without a newline takes all that is left; a final newline adds no extra
        // empty line.
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        Assignment assignment;
        switch (parse_line(line, assignment)) {
            case LineKind::skip:
                break;
            case LineKind::assignment:
                assignments.push_back(std::move(assignment));
                break;
            case LineKind::malformed:
                return assignments;
        }
    }
    return assignments;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path directory = start;
    if (directory.is_relative()) {
        directory = fs::current_path(error) / directory;
        if (error) {
            return std::nullopt;
        }
    }
    // Resolves ".." textually, since parent_path just drops the last component: the parent of
    // "/a/b/.." would be "/a/b", a step down rather than up. Symbolic links are not resolved.
    directory = directory.lexically_normal();
    // A path has finitely many parents; the root is its own parent.
    while (true) {
        fs::path candidate = directory / ".env";
        // A missing file or a failed check gives false, and the search goes on in the parent; so
        // does a directory named ".env".
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
        fs::path parent = directory.parent_path();
        if (parent == directory || parent.empty()) {
            return std::nullopt;
        }
        directory = std::move(parent);
    }
}

void load_dotenv_from(const std::filesystem::path& start) {
    const std::optional<std::filesystem::path> file = find_dotenv(start);
    if (!file) {
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        return;
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return;
    }
    const std::vector<Assignment> assignments = parse_dotenv(content);
    // Recorded before anything is written. Otherwise, with A unset and the lines A=1 and A=2, the
    // second would find A already set and the first value would stay.
    std::set<std::string> already_set;
    for (const Assignment& assignment : assignments) {
        // A variable set to the empty string counts as set and is kept.
        if (std::getenv(assignment.name.c_str()) != nullptr) {
            already_set.insert(assignment.name);
        }
    }
    for (const Assignment& assignment : assignments) {
        if (!already_set.contains(assignment.name)) {
            ::setenv(assignment.name.c_str(), assignment.value.c_str(), 1);
        }
    }
}

void load_dotenv() {
    std::error_code error;
    // Fails, for example, when the working directory has been removed; nothing is loaded then.
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (!error) {
        load_dotenv_from(here);
    }
}

}  // namespace env
