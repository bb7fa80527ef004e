// The ids of the published events: "<epoch>-<sequence>". The epoch names the
// run of the process that numbered them (the time it started, in
// milliseconds), so an id of an earlier run is never taken for one of this
// run; the sequence counts the messages published in the run, from 1.
// Clients only echo them back (EventSource's Last-Event-ID).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace live::feed {

class EventIds {
  public:
    explicit EventIds(std::string epoch) : epoch_(std::move(epoch)) {}

    [[nodiscard]] std::string id(std::uint64_t sequence) const {
        return epoch_ + "-" + std::to_string(sequence);
    }

    // The sequence of an id of this run; nothing for any other text.
    [[nodiscard]] std::optional<std::uint64_t> sequence_of(std::string_view id) const {
        if (id.size() <= epoch_.size() + 1 || !id.starts_with(epoch_) || id[epoch_.size()] != '-') {
            return std::nullopt;
        }
        const std::string_view digits = id.substr(epoch_.size() + 1);
        std::uint64_t sequence = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
        if (error != std::errc() || end != digits.data() + digits.size() ||
            (digits.size() > 1 && digits[0] == '0')) {
            return std::nullopt;
        }
        return sequence;
    }

    [[nodiscard]] const std::string& epoch() const noexcept { return epoch_; }

    // The epoch of an id, the text before its last "-"; empty for a text
    // without one.
    [[nodiscard]] static std::string_view epoch_of(std::string_view id) {
        const std::size_t dash = id.rfind('-');
        return dash == std::string_view::npos ? std::string_view() : id.substr(0, dash);
    }

  private:
    std::string epoch_;
};

}  // namespace live::feed
