// The few pieces of WebSocket framing (RFC 6455, section 5) that the load
// benchmark's upstream and its floor server need: writing a frame and reading
// whole messages out of a byte stream. No extensions, no compression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fanout::ws {

inline constexpr std::uint8_t text_opcode = 0x1;
inline constexpr std::uint8_t close_opcode = 0x8;
inline constexpr std::uint8_t ping_opcode = 0x9;

// The subscription the relay sends: the floor and the nchan publisher follow
// the upstream as the relay does.
inline constexpr std::string_view subscribe_frame =
    R"({"H":"Streaming","M":"Subscribe","A":[["Heartbeat","CarData.z","Position.z",)"
    R"("ExtrapolatedClock","TopThree","RcmSeries","TimingStats","TimingAppData",)"
    R"("WeatherData","TrackStatus","SessionStatus","DriverList","RaceControlMessages",)"
    R"("SessionInfo","SessionData","LapCount","TimingData","TeamRadio",)"
    R"("PitLaneTimeCollection","ChampionshipPrediction"]],"I":1})";

// Appends one final frame. A client masks its frames (mask set), a server
// never does.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload,
                  const std::array<std::uint8_t, 4>* mask = nullptr);

struct Message {
    std::uint8_t opcode = 0;
    std::string payload;
};

// Reassembles messages (fragments joined, masks removed) from the bytes of one
// connection. A frame over the size limit or a malformed one puts the reader
// in a failed state.
class MessageReader {
  public:
    explicit MessageReader(std::size_t limit = 64 * 1024 * 1024) : limit_(limit) {}

    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
    // The next complete message, or nothing until more bytes arrive.
    std::optional<Message> next();
    [[nodiscard]] bool failed() const noexcept { return failed_; }

  private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::string fragments_;
    std::uint8_t fragments_opcode_ = 0;
    bool failed_ = false;
};

}  // namespace fanout::ws
