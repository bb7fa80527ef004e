// What the recorder tells on standard error: messages, one line each, and
// its progress (frames, bytes, time, connection). On a terminal the progress
// is one line rewritten in place; elsewhere (a file, a pipe) it is a plain
// line now and then, so that a log of the run stays readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace record {

struct Counts {
    std::uint64_t frames = 0;  // frame lines written
    std::uint64_t bytes = 0;   // bytes of the file
    std::chrono::steady_clock::duration elapsed{};
    std::string_view connection;  // "connecting", "recording", ...
};

// "1234 frames, 1.2 MiB, 00:05:12, recording"
[[nodiscard]] std::string describe(const Counts& counts);
// "512 B", "1.5 KiB", "12.0 MiB", "1.1 GiB"
[[nodiscard]] std::string describe_bytes(std::uint64_t bytes);
// "00:05:12", "27:00:03"
[[nodiscard]] std::string describe_elapsed(std::chrono::steady_clock::duration elapsed);

class Progress {
  public:
    // Writes to fd; `terminal` selects the line rewritten in place.
    Progress(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

    // One message line (a log line, "record: connected"), above the progress.
    void line(std::string_view text);
    // The progress now. On a terminal it replaces the progress line; elsewhere
    // it is written when `plain_line` is true.
    void update(const Counts& counts, bool plain_line);
    // Takes the progress line away, for the last words.
    void clear();

    [[nodiscard]] bool terminal() const noexcept { return terminal_; }

  private:
    void write_all(std::string_view bytes) const noexcept;

    std::mutex mutex_;
    int fd_;
    bool terminal_;
    std::string shown_;  // the progress line on the terminal now
};

}  // namespace record
