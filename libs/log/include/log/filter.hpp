// The level filter: which events pass, by level and target.
//
// Directives are separated by commas; blanks around a directive and around
// its "=" are ignored, and empty directives are skipped:
//
//   directive := level | target "=" level
//   level     := trace | debug | info | warn | error | off   (any letter case)
//   target    := segment ("::" segment)*    segment := [A-Za-z0-9_]+
//
// A target covers itself and its sub-paths: "client" covers "client" and
// "client::message", not "clientx". For an event, the directive with the
// longest target that covers the event's target decides; when none covers it,
// the last bare level decides, and without a bare level only ERROR passes.
// A directive repeated for the same target replaces the earlier one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace logging {

// The least severe level that passes; off lets nothing through.
enum class Threshold : std::uint8_t { trace, debug, info, warn, error, off };

struct ParsedFilter;

class Filter {
  public:
    // Lets only ERROR through.
    Filter() = default;

    [[nodiscard]] static ParsedFilter parse(std::string_view directives);

    [[nodiscard]] Threshold threshold(std::string_view target) const noexcept;
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
        return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold(target));
    }
    // The least severe threshold of any target: a level below it never passes.
    [[nodiscard]] Threshold most_verbose() const noexcept;

  private:
    struct Directive {
        std::string target;
        Threshold threshold;
    };
    std::vector<Directive> directives_;  // longest target first
    Threshold default_ = Threshold::error;
};

// A filter read from directives, with one notice per invalid directive that
// it skipped, for example:
//   LIVE_LOG: ignoring invalid directive "client=loud": unknown level "loud"
struct ParsedFilter {
    Filter filter;
    std::vector<std::string> notices;
};

}  // namespace logging
