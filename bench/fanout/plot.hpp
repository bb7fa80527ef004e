// The run's streaming rows as a data file, and a picture of them drawn by
// gnuplot: CPU per delivered event and p99 latency against the number of
// clients, one line per server and variant.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runs.hpp"

namespace fanout {

// Where the data file, the gnuplot script and the picture go. A target
// ending in ".png" names the picture, and the other two sit beside it under
// the same stem; any other target is a directory holding fanout.dat,
// fanout.gp and fanout.png.
struct PlotFiles {
    std::filesystem::path data;
    std::filesystem::path script;
    std::filesystem::path picture;
};

[[nodiscard]] PlotFiles plot_files(const std::filesystem::path& target);

// The measured rows of one server and variant, in increasing N.
struct PlotSeries {
    std::string server;
    Variant variant = Variant::plain;
    std::vector<const StreamRun*> runs;
};

// Every server and variant with at least one measured row, in the order the
// runs first name them. Runs that were skipped or delivered nothing are left
// out: they have no figures to draw.
[[nodiscard]] std::vector<PlotSeries> plot_series(const std::vector<StreamRun>& runs);

// Whether a series is drawn: every server's plain variant, and the relay's
// other variants. The floor's gzip row is written to the data file but not
// drawn: its latencies are seconds, and would flatten every other line.
[[nodiscard]] bool drawn(const PlotSeries& series);

// The data file: a comment naming the columns, one line per skipped or empty
// run saying why, then one block per series (gnuplot's "index"), each headed
// by a comment naming it and separated from the next by two blank lines.
[[nodiscard]] std::string plot_data(const std::vector<StreamRun>& runs);

// The gnuplot script that draws the data file's drawn series into the
// picture, both named relative to the directory gnuplot runs in.
[[nodiscard]] std::string plot_script(const std::vector<StreamRun>& runs, const PlotFiles& files,
                                      const std::string& title);

struct PlotOutcome {
    PlotFiles files;
    bool data_written = false;
    bool picture_drawn = false;
    std::string why_not;  // when either is false
};

// Writes the data file and the script, then runs gnuplot (a path; empty when
// none was found) on the script in the files' directory. Without gnuplot, or
// when it fails, the data file is still there and why_not says what happened.
[[nodiscard]] PlotOutcome write_plot(const std::vector<StreamRun>& runs,
                                     const std::filesystem::path& target, const std::string& title,
                                     const std::string& gnuplot);

}  // namespace fanout
