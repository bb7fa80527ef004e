// What one client's run of events must be in a fleet with resume on: an
// "initial" first and never again, and ids "<epoch>-<sequence>" of one epoch
// whose sequences follow one another without a gap or a repeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "event_stream.hpp"

namespace fleetbench {

struct StreamCounts {
    std::uint64_t events = 0;             // "initial" and "update" events
    std::uint64_t lost = 0;               // sequences skipped between two events
    std::uint64_t repeated = 0;           // events whose sequence is not above the one before
    std::uint64_t late_initials = 0;      // "initial" events after the first event
    std::uint64_t bad_ids = 0;            // no id, one of another form, or of another epoch
    std::uint64_t first_not_initial = 0;  // 1 when the first event was not an "initial"

    StreamCounts& operator+=(const StreamCounts& other) noexcept;
    [[nodiscard]] bool clean() const noexcept {
        return lost == 0 && repeated == 0 && late_initials == 0 && bad_ids == 0 &&
               first_not_initial == 0;
    }
};

class StreamCheck {
  public:
    // Events of another kind (neither "initial" nor "update") are not counted.
    void take(const StreamEvent& event);
    [[nodiscard]] const StreamCounts& counts() const noexcept { return counts_; }

  private:
    StreamCounts counts_;
    std::string epoch_;
    std::optional<std::uint64_t> last_;
};

}  // namespace fleetbench
