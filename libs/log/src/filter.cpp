/*
 * Parses filter directives and answers which threshold applies to a target. Parsing splits the
 * text at commas, checks each piece, and gathers targeted directives apart from the bare level; a
 * piece that fails a check adds a notice and parsing goes on. The targeted directives are then
 * sorted by falling target length, and the threshold lookup relies on that order to stop at its
 * first match.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "text/quote.hpp"

namespace logging {
namespace {

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The second argument must already be lower case, since only the first is folded. Folding covers
// ASCII letters alone and does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

std::optional<Threshold> parse_threshold(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, Threshold>, 6> names{{
        {"trace", Threshold::trace},
        {"debug", Threshold::debug},
        {"info", Threshold::info},
        {"warn", Threshold::warn},
        {"error", Threshold::error},
        {"off", Threshold::off},
    }};
    for (const auto& [name, threshold] : names) {
        if (equals_ignoring_case(text, name)) {
            return threshold;
        }
    }
    return std::nullopt;
}

bool is_segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Checks one segment per pass and cuts it off together with its "::". An empty segment fails,
// which rejects "", "::a" and "a::"; a single colon fails as a character that no segment may hold.
bool is_valid_target(std::string_view target) {
    while (true) {
        const std::size_t end = target.find("::");
        const std::string_view segment = target.substr(0, end);
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_segment_char)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        target.remove_prefix(end + 2);
    }
}

// A longer target must go on with "::" right after the directive, so that a shared prefix alone is
// not enough: for "client" and "clientx" the rest is "x", which does not match.
bool covers(std::string_view directive, std::string_view target) {
    return target.starts_with(directive) &&
           (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

std::string notice(std::string_view directive, std::string_view reason) {
    std::string out = "LIVE_LOG: ignoring invalid directive ";
    text::append_quoted(out, directive);
    out += ": ";
    out += reason;
    return out;
}

}  // namespace

ParsedFilter Filter::parse(std::string_view directives) {
    ParsedFilter parsed;
    std::optional<Threshold> bare;
    std::vector<Directive> targeted;
    std::size_t from = 0;
    // The bound is inclusive because a trailing comma leaves from equal to the size: "info," gives
    // one more, empty piece, which is skipped. The last piece sets comma to the size, so from ends
    // one past it and the loop stops.
    while (from <= directives.size()) {
        std::size_t comma = directives.find(',', from);
        if (comma == std::string_view::npos) {
            comma = directives.size();
        }
        const std::string_view directive = trim(directives.substr(from, comma - from));
        from = comma + 1;
        if (directive.empty()) {
            continue;
        }
        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            if (const auto threshold = parse_threshold(directive)) {
                bare = threshold;
            } else {
                parsed.notices.push_back(
                    notice(directive, "unknown level " + text::quoted(directive)));
            }
            continue;
        }
        const std::string_view target = trim(directive.substr(0, equals));
        const std::string_view level = trim(directive.substr(equals + 1));
        // The split was at the first "=", so another one in the level part means a form such as
        // "a=b=info". It is caught here to give a clearer notice than an unknown level would.
        if (level.find('=') != std::string_view::npos) {
            parsed.notices.push_back(notice(directive, "expected a level or target=level"));
            continue;
        }
        if (!is_valid_target(target)) {
            parsed.notices.push_back(notice(directive, "invalid target " + text::quoted(target)));
            continue;
        }
        const auto threshold = parse_threshold(level);
        if (!threshold) {
            parsed.notices.push_back(notice(directive, "unknown level " + text::quoted(level)));
            continue;
        }
        // Replacing in place keeps one entry per target, so the later of "a=info,a=debug" wins;
        // with two entries the lookup would stop at the earlier one.
        const auto same = std::find_if(targeted.begin(), targeted.end(),
                                       [&](const Directive& d) { return d.target == target; });
        if (same != targeted.end()) {
            same->threshold = *threshold;
        } else {
            targeted.push_back(Directive{std::string(target), *threshold});
        }
    }
    // Two different targets of equal length can't both cover the same event target, so their order
    // relative to each other does not affect the result.
    std::stable_sort(targeted.begin(), targeted.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    parsed.filter.directives_ = std::move(targeted);
    parsed.filter.default_ = bare.value_or(Threshold::error);
    return parsed;
}

Threshold Filter::threshold(std::string_view target) const noexcept {
    for (const Directive& directive : directives_) {
        if (covers(directive.target, target)) {
            return directive.threshold;
        }
    }
    return default_;
}

// Relies on Threshold being declared from trace to off, so the smallest value is the most verbose.
// For "warn,client=trace" this gives trace, though most targets stop at warn.
Threshold Filter::most_verbose() const noexcept {
    Threshold least = default_;
    for (const Directive& directive : directives_) {
        least = std::min(least, directive.threshold);
    }
    return least;
}

}  // namespace logging
