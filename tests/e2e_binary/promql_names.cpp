/*
 * Picks metric names out of PromQL text, and PromQL text out of rules files and dashboards, with
 * small scanners in place of full parsers. metric_names walks an expression once from left to
 * right, jumps over strings, label matchers, ranges and grouping lists, and sorts the remaining
 * words by what follows them. rule_expressions works on the lines of a YAML text, and
 * dashboard_expressions walks a parsed JSON tree. Their results are meant to be passed to
 * metric_names one by one.
 */
#include "promql_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

namespace e2e {

namespace {

bool starts_identifier(char c) {
    // The cast is needed because isalpha is undefined for a negative char, which bytes above 127
    // can be. Prometheus allows a colon in metric names.
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}

bool in_identifier(char c) {
    return starts_identifier(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Past the bracketed part that starts at `at` (its closing bracket), strings
// inside it included.
std::size_t skip_group(std::string_view text, std::size_t at, char open, char close) {
    // Counts the brackets open so far, so an inner pair does not end the group. If the text ends
    // first, the result is its size, which also ends the caller's loop.
    int depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"' || c == '\'' || c == '`') {
            const std::size_t end = text.find(c, at + 1);
            // Lands on the closing quote and lets the loop's own step pass it; an unclosed string
            // runs to the end of the text.
            at = end == std::string_view::npos ? text.size() : end;
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return at + 1;
        }
    }
    return text.size();
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    return at;
}

// Kept apart from the keywords because the list in parentheses after these words holds labels,
// which must be skipped along with the word.
constexpr std::array<std::string_view, 6> grouping = {"by",       "without",    "on",
                                                      "ignoring", "group_left", "group_right"};
// The aggregations may put their grouping before the parenthesis:
// "sum by (x) (...)".
constexpr std::array<std::string_view, 19> keywords = {
    "and",   "or",           "unless",  "bool", "offset",  "inf",    "nan",
    "sum",   "min",          "max",     "avg",  "group",   "stddev", "stdvar",
    "count", "count_values", "bottomk", "topk", "quantile"};

// Keywords are matched in any letter case ("Inf", "AND").
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::string_view w : words) {
        // Only the word from the text is lowered, so the entries of both lists must be in lower
        // case.
        if (w.size() == word.size() &&
            std::equal(w.begin(), w.end(), word.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // A carriage return is cut only at the end, where a file with CRLF line ends leaves it.
    const std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::size_t indent_of(std::string_view line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string_view::npos ? line.size() : first;
}

}  // namespace

// Each branch moves the position forward by at least one character, so the loop ends on malformed
// text too.
std::set<std::string> metric_names(std::string_view text) {
    std::set<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"' || c == '\'' || c == '`') {
            const std::size_t end = text.find(c, at + 1);
            at = end == std::string_view::npos ? text.size() : end + 1;
        } else if (c == '{') {
            at = skip_group(text, at, '{', '}');
        } else if (c == '[') {
            at = skip_group(text, at, '[', ']');
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.') {
            // A number or a duration (5m, 1.5e3).
            while (at < text.size() && (in_identifier(text[at]) || text[at] == '.')) {
                // Letters are taken along with the digits, so that the m of 5m or the e3 of 1.5e3
                // is not read as a name.
                ++at;
            }
        } else if (starts_identifier(c)) {
            const std::size_t start = at;
            while (at < text.size() && in_identifier(text[at])) {
                ++at;
            }
            const std::string_view word = text.substr(start, at - start);
            // Looks ahead without moving on, so a function's arguments are still scanned: "rate
            // (live_a)" drops rate and then finds live_a.
            const std::size_t next = skip_blanks(text, at);
            if (one_of(grouping, word)) {
                if (next < text.size() && text[next] == '(') {
                    at = skip_group(text, next, '(', ')');
                }
            } else if (!one_of(keywords, word) && (next >= text.size() || text[next] != '(')) {
                names.emplace(word);
            }
        } else {
            ++at;
        }
    }
    return names;
}

std::vector<std::string> rule_expressions(std::string_view yaml) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(yaml)};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::vector<std::string> expressions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string stripped = trim(lines[i]);
        if (!stripped.starts_with("expr:")) {
            continue;
        }
        std::string value = trim(std::string_view(stripped).substr(5));
        if (value.empty() || value[0] == '>' || value[0] == '|') {
            // A block: the lines indented deeper than the key.
            const std::size_t key_indent = indent_of(lines[i]);
            value.clear();
            // Moves the outer index too, so the lines of a block are not examined again as keys.
            // An empty line belongs to the block whatever its indentation.
            for (; i + 1 < lines.size() &&
                   (trim(lines[i + 1]).empty() || indent_of(lines[i + 1]) > key_indent);
                 ++i) {
                value += trim(lines[i + 1]) + " ";
            }
        } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                   value.back() == value.front()) {
            // Only the outer quotes go; escapes inside the text stay as written.
            value = value.substr(1, value.size() - 2);
        }
        expressions.push_back(trim(value));
    }
    return expressions;
}

namespace {

// Walks the tree depth first. Once set below a "templating" member, in_variables stays set for
// everything deeper, so a "query" elsewhere in the dashboard is not taken for a variable's.
void collect(const data::Value& value, bool in_variables, std::vector<std::string>& out) {
    if (const data::Array* array = value.if_array()) {
        for (const data::Value& item : *array) {
            collect(item, in_variables, out);
        }
        return;
    }
    const data::Object* object = value.if_object();
    if (object == nullptr) {
        return;
    }
    for (const data::Member& member : *object) {
        const std::string* text = member.value.if_string();
        if (text != nullptr && member.key == "expr") {
            out.push_back(*text);
        } else if (text != nullptr && in_variables &&
                   (member.key == "query" || member.key == "definition") &&
                   text->starts_with("label_values(")) {
            const std::size_t open = text->find('(');
            const std::size_t comma = text->find(',', open);
            // "label_values(live_up, instance)" gives live_up. The form with a label alone has no
            // comma and names no metric, so it adds nothing.
            if (comma != std::string::npos) {
                out.push_back(trim(std::string_view(*text).substr(open + 1, comma - open - 1)));
            }
        } else {
            collect(member.value, in_variables || member.key == "templating", out);
        }
    }
}

}  // namespace

std::vector<std::string> dashboard_expressions(const data::Value& dashboard) {
    std::vector<std::string> expressions;
    collect(dashboard, false, expressions);
    return expressions;
}

}  // namespace e2e
