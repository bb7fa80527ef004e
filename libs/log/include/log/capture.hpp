// Captures the log lines written while it lives, for tests:
//
//   logging::Capture capture("client=trace");
//   ... code that logs ...
//   EXPECT_EQ(capture.lines().at(0).message, "negotiating");
//
// It installs its own filter (LIVE_LOG's grammar), turns colours off, writes
// text lines (set_format may change that while it lives) and takes the place
// of standard output; it puts the previous sink, filter, colour choice and
// format back when it goes. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace logging {

namespace detail {
struct InstalledFilter;
}  // namespace detail

class Capture {
  public:
    struct Line {
        Level level;
        std::string target;
        std::string message;
        // Each field's name and its rendered value ("\"0.0.0.0:4000\"", "2").
        std::vector<std::pair<std::string, std::string>> fields;
        std::string text;  // the whole formatted line, without its newline
    };

    explicit Capture(std::string_view filter = "trace");
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::vector<Line> lines() const;
    // The messages of the captured lines, in order.
    [[nodiscard]] std::vector<std::string> messages() const;
    void clear();

  private:
    void record(const Record& record);

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    Sink previous_sink_;
    const detail::InstalledFilter* previous_filter_;
    bool previous_colour_;
    Format previous_format_;
};

}  // namespace logging
