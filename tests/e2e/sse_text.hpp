// The event stream's text as a client sees it: what a recording should turn
// into, the items of a received text, and a client's view of the live state
// folded from the events it received.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/value.hpp"
#include "replay/recording.hpp"
#include "test_support/gzip_decoder.hpp"

namespace live::e2e {

// "event: <name>\ndata: <compact JSON>\n\n".
[[nodiscard]] std::string event_text(std::string_view name, const data::Value& data);

inline constexpr std::string_view keep_alive_item = ": keep-alive-text\n\n";

// What one upstream connection playing the recording makes of it, as a
// subscribed client receives it: the "initial" event of the state in the
// reply to the subscription, then one "update" event per frame (of the
// first `frames`) that carries updates, whose data is the frame's updates
// merged per topic.
[[nodiscard]] std::vector<std::string> connection_events(
    const replay::Recording& recording,
    std::size_t frames = std::numeric_limits<std::size_t>::max());

// The complete items at the front of text ("\n\n" ends each); `rest` gets
// what follows the last one.
[[nodiscard]] std::vector<std::string> split_items(std::string_view text,
                                                   std::string* rest = nullptr);

struct Event {
    std::string name;  // empty for a comment or a retry field
    std::string data;
    std::string id;      // the id line's value; empty without one
    unsigned retry = 0;  // of a retry field alone
};
// Reads one item of the form above, with an id line first or not (or the
// keep-alive comment, or a retry field alone).
[[nodiscard]] Event parse_item(std::string_view item);

// What each body piece decodes to, in order: the pieces themselves, or the
// gzip decoder's output after each one. Throws std::runtime_error for data
// that is not gzip.
[[nodiscard]] std::vector<std::string> decode_pieces(const std::vector<std::string>& pieces,
                                                     bool gzip);

// The text that the next piece of a gzip body decodes to; throws
// std::runtime_error for data that is not gzip.
[[nodiscard]] std::string decode_gzip_piece(test::GzipDecoder& decoder, std::string_view piece);

// Empty when no decoded piece holds bytes of two items, that is when every
// item can be read once the pieces up to its end have arrived, without
// waiting for any byte of the next; otherwise where that fails.
[[nodiscard]] std::string misaligned(const std::vector<std::string>& decoded,
                                     const std::vector<std::string>& items);

// Empty when the received items are the expected ones; otherwise the first
// difference, shortened for a readable failure.
[[nodiscard]] std::string difference(const std::vector<std::string>& received,
                                     const std::vector<std::string>& expected);

// The live state as a client of the stream holds it: an "initial" event
// replaces it, an "update" event merges each of its topics into it.
class View {
  public:
    void apply(std::string_view item);
    [[nodiscard]] const data::Value& state() const noexcept { return state_; }

  private:
    data::Value state_ = data::Object{};
};

}  // namespace live::e2e
