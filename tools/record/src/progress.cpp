/*
 * Shows a person how the recording is going, as one status line redrawn in place on a terminal or
 * as plain lines elsewhere. The describe functions build the text, and shown_ remembers the status
 * line now on the screen, staying empty when there is none. Messages, redraws and clearing all
 * take mutex_, so calls from several threads cannot mix their output or disagree about shown_.
 */
#include "record/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace record {

namespace {

// Back to the start of the line and clear it (ECMA-48 EL).
constexpr std::string_view erase_line = "\r\x1b[K";

}  // namespace

std::string describe_bytes(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Stops at the last unit, so larger amounts just grow in TiB. 1536 bytes become 1.5 KiB
    // without entering the loop.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Hours are not wrapped into days: 90061 seconds give "25:01:01".
std::string describe_elapsed(std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string describe(const Counts& counts) {
    std::string out = std::to_string(counts.frames);
    out += counts.frames == 1 ? " frame, " : " frames, ";
    out += describe_bytes(counts.bytes);
    out += ", ";
    out += describe_elapsed(counts.elapsed);
    if (!counts.connection.empty()) {
        out += ", ";
        out += counts.connection;
    }
    return out;
}

void Progress::write_all(std::string_view bytes) const noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nobody reads standard error any more: the recording goes on
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Progress::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string out;
    if (!shown_.empty()) {
        out += erase_line;
    }
    out += text;
    out += '\n';
    // The status line is put back under the message in the same buffer, so the screen is not left
    // without it between two writes.
    out += shown_;
    write_all(out);
}

void Progress::update(const Counts& counts, bool plain_line) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
        shown_ = "record: " + describe(counts);
        // No newline follows, which keeps the cursor on the status line where erase_line can wipe
        // it.
        write_all(std::string(erase_line) + shown_);
    } else if (plain_line) {
        write_all("record: " + describe(counts) + "\n");
    }
}

void Progress::clear() {
    std::lock_guard lock(mutex_);
    if (!shown_.empty()) {
        write_all(erase_line);
        shown_.clear();
    }
}

}  // namespace record
