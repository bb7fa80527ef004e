// What the fleet's stream and its state entry hold, as JSON texts:
//   a message   {"i":<state>} for an Initial, {"u":[[<topic>,<document>],...]}
//               for updates, in their order;
//   a snapshot  {"e":<epoch>,"s":<sequence>,"d":<state>}, the state after the
//               stream's message `sequence` of the stream numbered `epoch`.
// Each instance reads the same texts, so each builds the same state and the
// same events from them. On the servers, a text longer than a few kilobytes
// is kept deflated (pack), which keeps a whole state within the servers'
// message size far more often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/message.hpp"
#include "data/value.hpp"
#include "result/result.hpp"

namespace live::fleet {

// The bytes kept on the servers for a text, and back: "z" and the zlib
// stream of a long text, the text itself otherwise (a JSON text never starts
// with "z"). unpack refuses more than max_unpacked bytes.
inline constexpr std::size_t pack_from = 4096;
inline constexpr std::size_t max_unpacked = std::size_t{1} << 30;
[[nodiscard]] std::string pack(std::string text);
[[nodiscard]] result::Result<std::string, std::string> unpack(std::string_view bytes);

[[nodiscard]] std::string encode_message(const client::Message& message);
[[nodiscard]] result::Result<client::Message, std::string> decode_message(std::string_view text);

struct Snapshot {
    std::string epoch;
    std::uint64_t sequence = 0;
    data::Value state;
};

[[nodiscard]] std::string encode_snapshot(std::string_view epoch, std::uint64_t sequence,
                                          const data::Value& state);
[[nodiscard]] result::Result<Snapshot, std::string> decode_snapshot(std::string_view text);

}  // namespace live::fleet
