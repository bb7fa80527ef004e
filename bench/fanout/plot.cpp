/*
 * Groups the measured runs into series, writes them as a text file of blocks and has gnuplot draw
 * two panels from it, CPU on the left and p99 latency on the right. The data file and the script
 * both build their series with plot_series from the same runs, and the script picks a block by its
 * position in that list, so order and grouping must agree between them. write_plot runs the stages
 * in order: directory, data, script, gnuplot, picture. It stops at the first that fails and leaves
 * the files already written in place.
 */
#include "plot.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "test_support/process.hpp"

namespace fanout {

namespace {

// Sized to fit: a line may hold a file name from the command line.
std::string format(const char* pattern, auto... values) {
    // The first call writes nothing and returns the length without the terminator. The second is
    // given one byte more, for the terminator that the string already has room for. An error or an
    // empty result gives an empty string. The arguments go to a C variadic function, so strings
    // must come as c_str().
    const int size = std::snprintf(nullptr, 0, pattern, values...);
    if (size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

// Splits the runs in two for the data file: plot_series keeps those that pass, and plot_data
// writes a comment line for each of the others.
bool measured(const StreamRun& run) {
    return run.not_applicable.empty() && run.delivered > 0;
}

// A gnuplot string literal: within single quotes only the quote itself is
// special, written twice. Paths and titles come from the command line.
std::string gnuplot_string(std::string_view text) {
    // For example, it's becomes 'it''s'. Both arms of the conditional build a std::string so that
    // they share one type.
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

// Holds pointers without owning the text, so a Look must not outlive the server name it was made
// from.
struct Look {
    const char* label;
    const char* colour;
};

// A server without an entry, such as live-b, is labelled with its own name in green. That label
// points into the argument, which has to stay alive while the result is used.
Look server_look(const std::string& server) {
    if (server == "live") {
        return {"live", "#1f77b4"};
    }
    if (server == "live-metrics") {
        return {"live with metrics", "#9467bd"};
    }
    if (server == "floor") {
        return {"floor", "#555555"};
    }
    if (server == "nchan") {
        return {"nginx+nchan", "#d62728"};
    }
    return {server.c_str(), "#2ca02c"};
}

// Solid with discs for plain, dashed with squares for gzip, dotted with
// triangles for HTTP/2.
const char* variant_style(Variant variant) {
    // These are gnuplot's dash and point types. The return after the switch answers for a value
    // that is none of the enumerators.
    switch (variant) {
        case Variant::plain:
            return "dt 1 pt 7";
        case Variant::gzip:
            return "dt 2 pt 5";
        case Variant::h2:
            return "dt 3 pt 9";
    }
    return "dt 1 pt 7";
}

// The columns of the data file; the script refers to them by number.
constexpr const char* data_columns =
    "# N server variant cpu_us_per_event p50_ms p99_ms lost rss_kib_per_client bytes_per_event "
    "conn_ms_per_client resync failed driver_us_per_event";
// Counted from 1 as gnuplot does, with N as column 1. Moving a column means changing the heading
// above, the row format in plot_data and these two numbers together.
constexpr int cpu_column = 4;
constexpr int p99_column = 6;

// Builds one plot command with a clause per drawn series. data must already be a quoted gnuplot
// string. With no drawn series the command would have nothing to plot, which write_plot rules out
// before it asks for the script.
std::string plot_command(const std::vector<PlotSeries>& series, const std::string& data,
                         int column) {
    std::string command = "plot";
    const char* separator = " ";
    for (std::size_t index = 0; index < series.size(); ++index) {
        // Skipped series still count in index, because their blocks are in the data file. If the
        // second of three series isn't drawn, the third still reads index 2.
        if (!drawn(series[index])) {
            continue;
        }
        const Look look = server_look(series[index].server);
        const std::string name =
            std::string(look.label) + " " + variant_name(series[index].variant);
        command += format(
            "%s%s index %zu using 1:%d with linespoints lw 2 ps 1.2 lc rgb %s %s "
            "title %s",
            separator, data.c_str(), index, column, gnuplot_string(look.colour).c_str(),
            variant_style(series[index].variant), gnuplot_string(name).c_str());
        // The first clause follows "plot" after a space; later ones need a comma and a continued
        // line.
        separator = ", \\\n     ";
    }
    return command + "\n";
}

}  // namespace

PlotFiles plot_files(const std::filesystem::path& target) {
    PlotFiles files;
    // The comparison is exact, so "run.PNG" is taken as a directory. With "out/run.png" the others
    // become out/run.dat and out/run.gp.
    if (target.extension() == ".png") {
        files.picture = target;
        files.data = std::filesystem::path(target).replace_extension(".dat");
        files.script = std::filesystem::path(target).replace_extension(".gp");
    } else {
        files.picture = target / "fanout.png";
        files.data = target / "fanout.dat";
        files.script = target / "fanout.gp";
    }
    return files;
}

// The series point into runs, so that vector must outlive them and must not grow or be reordered
// meanwhile.
std::vector<PlotSeries> plot_series(const std::vector<StreamRun>& runs) {
    std::vector<PlotSeries> series;
    for (const StreamRun& run : runs) {
        if (!measured(run)) {
            continue;
        }
        auto it = std::find_if(series.begin(), series.end(), [&](const PlotSeries& s) {
            return s.server == run.server && s.variant == run.variant;
        });
        if (it == series.end()) {
            series.push_back(PlotSeries{run.server, run.variant, {}});
            // push_back may have moved the elements, so the iterator is taken anew.
            it = series.end() - 1;
        }
        it->runs.push_back(&run);
    }
    for (PlotSeries& s : series) {
        // Stable, so two runs with the same number of clients keep the order they were made in.
        std::stable_sort(s.runs.begin(), s.runs.end(), [](const StreamRun* a, const StreamRun* b) {
            return a->clients < b->clients;
        });
    }
    return series;
}

// Names are compared exactly: live-b's gzip series, for one, goes into the data file but not into
// the picture.
bool drawn(const PlotSeries& series) {
    return series.variant == Variant::plain || series.server == "live" ||
           series.server == "live-metrics";
}

std::string plot_data(const std::vector<StreamRun>& runs) {
    std::string text = std::string(data_columns) + "\n";
    for (const StreamRun& run : runs) {
        if (measured(run)) {
            continue;
        }
        // The first reason available is given: why the run didn't apply, then its note, then a
        // general sentence. gnuplot ignores lines starting with #, so these don't shift the block
        // numbers.
        text +=
            format("# %zu %s %s: %s\n", run.clients, run.server.c_str(), variant_name(run.variant),
                   !run.not_applicable.empty() ? run.not_applicable.c_str()
                   : !run.note.empty()         ? run.note.c_str()
                                               : "no update delivered in the window");
    }
    // Empty before the first block. Afterwards two newlines follow the one ending the last row,
    // which makes the two blank lines by which gnuplot tells blocks apart.
    const char* separator = "";
    for (const PlotSeries& series : plot_series(runs)) {
        text +=
            format("%s# %s %s\n", separator, series.server.c_str(), variant_name(series.variant));
        for (const StreamRun* run : series.runs) {
            // The values follow data_columns one for one. The casts make the counters fit %llu
            // whatever type they are stored as.
            text += format("%zu %s %s %.3f %.3f %.3f %llu %.2f %.1f %.4f %llu %zu %.3f\n",
                           run->clients, run->server.c_str(), variant_name(run->variant),
                           run->cpu_us_per_event, run->p50_ms, run->p99_ms,
                           static_cast<unsigned long long>(run->lost), run->rss_kib_per_client,
                           run->bytes_per_event, run->connect_cpu_ms_per_client,
                           static_cast<unsigned long long>(run->resyncs), run->failed,
                           run->driver_us_per_event);
        }
        separator = "\n\n";
    }
    return text;
}

std::string plot_script(const std::vector<StreamRun>& runs, const PlotFiles& files,
                        const std::string& title) {
    const std::vector<PlotSeries> series = plot_series(runs);
    // A set gives each count once and in ascending order, so its ends are the axis limits. Series
    // that aren't drawn are left out and can't widen the axis.
    std::set<std::size_t> counts;
    for (const PlotSeries& s : series) {
        if (drawn(s)) {
            for (const StreamRun* run : s.runs) {
                counts.insert(run->clients);
            }
        }
    }
    std::string tics;
    for (const std::size_t n : counts) {
        tics += (tics.empty() ? "" : ", ") + std::to_string(n);
    }
    // A margin around the outer points on the logarithmic axis.
    const double low = counts.empty() ? 1 : static_cast<double>(*counts.begin()) / 1.3;
    // Counts of 50 and 200 give an axis from about 38.5 to 260. A single count of 100 gives about
    // 76.9 to 130, so the range never shrinks to a point.
    const double high = counts.empty() ? 10 : static_cast<double>(*counts.rbegin()) * 1.3;
    // The bare file name is enough because gnuplot is run in the files' directory.
    const std::string data = gnuplot_string(files.data.filename().string());

    // Uses the pngcairo terminal where this gnuplot has it and png otherwise. noenhanced prints
    // characters such as underscores in titles as they are, and not as markup.
    std::string script =
        "set encoding utf8\n"
        "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
        "    set terminal pngcairo size 1200,480 font 'sans,10' noenhanced\n"
        "} else {\n"
        "    set terminal png size 1200,480 noenhanced\n"
        "}\n";
    script += "set output " + gnuplot_string(files.picture.filename().string()) + "\n";
    script += "set multiplot layout 1,2 title " + gnuplot_string(title) + "\n";
    script += format("set logscale x\nset xrange [%g:%g]\n", low, high);
    script += tics.empty() ? "" : "set xtics (" + tics + ")\n";
    // These settings stay in force for the second panel too, except the title, y label and y
    // range, which are set again before it.
    script +=
        "set xlabel 'clients (log scale)'\n"
        "set grid\n"
        "set key below horizontal maxcols 3 width 2\n"
        "set bmargin 7\n"
        "set title 'server CPU per delivered event'\n"
        "set ylabel 'CPU per event (µs)'\n"
        "set yrange [0:*]\n";
    script += plot_command(series, data, cpu_column);
    // The logarithmic y axis comes after the first plot command so that the CPU panel stays
    // linear. The range is freed again because a log axis can't start at 0.
    script +=
        "set title 'delivery latency, 99th percentile'\n"
        "set ylabel 'p99 latency (ms), log scale'\n"
        "set logscale y\n"
        "set yrange [*:*]\n";
    script += plot_command(series, data, p99_column);
    script += "unset multiplot\n";
    return script;
}

PlotOutcome write_plot(const std::vector<StreamRun>& runs, const std::filesystem::path& target,
                       const std::string& title, const std::string& gnuplot) {
    PlotOutcome outcome;
    outcome.files = plot_files(target);
    const PlotFiles& files = outcome.files;
    const std::filesystem::path directory = files.picture.parent_path();
    std::error_code ec;
    // A bare name such as "run.png" has no parent to create; ec then keeps its initial state of no
    // error.
    if (!directory.empty()) {
        std::filesystem::create_directories(directory, ec);
    }
    if (ec) {
        outcome.why_not = "cannot create " + directory.string() + ": " + ec.message();
        return outcome;
    }
    // Closing before the test flushes the buffer, so a disk that fills up at the last moment
    // counts as a failure, as does a file that can't be opened.
    const auto write = [](const std::filesystem::path& file, const std::string& content) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        return !out.fail();
    };
    if (!write(files.data, plot_data(runs))) {
        outcome.why_not = "cannot write " + files.data.string();
        return outcome;
    }
    outcome.data_written = true;
    const std::vector<PlotSeries> series = plot_series(runs);
    // Happens, for example, when the floor's gzip runs are the sole measured ones: the data file
    // has rows, but the script would have no line to draw.
    if (std::none_of(series.begin(), series.end(), drawn)) {
        outcome.why_not = "no measured row to draw";
        return outcome;
    }
    if (!write(files.script, plot_script(runs, files, title))) {
        outcome.why_not = "cannot write " + files.script.string();
        return outcome;
    }
    // Tested after both text files are written, so they exist even without gnuplot.
    if (gnuplot.empty()) {
        outcome.why_not = "gnuplot is not on PATH (Debian's package gnuplot-nox has it)";
        return outcome;
    }
    // Removes the picture of an earlier run, which would otherwise pass the check at the end as if
    // this run had drawn it.
    std::filesystem::remove(files.picture, ec);
    live::test::Finished finished;
    try {
        finished = live::test::run_program({gnuplot, files.script.filename().string()},
                                           live::test::Environment::inherited(),
                                           std::chrono::seconds(60), directory);
    } catch (const std::exception& e) {
        outcome.why_not = e.what();
        return outcome;
    }
    if (finished.timed_out || finished.exit_code != 0) {
        // Without a newline, find returns npos and substr takes the whole text.
        const std::string first_line = finished.err.substr(0, finished.err.find('\n'));
        outcome.why_not = finished.timed_out ? gnuplot + " did not finish within 60 s"
                                             : gnuplot + " failed (exit status " +
                                                   std::to_string(finished.exit_code) + ")" +
                                                   (first_line.empty() ? "" : ": " + first_line);
        return outcome;
    }
    // Catches a gnuplot that exits with 0 but leaves no picture or an empty one. ec is read after
    // file_size has set it; for a missing file the size returned is a huge number, so the first
    // test alone would miss it.
    if (std::filesystem::file_size(files.picture, ec) == 0 || ec) {
        outcome.why_not = gnuplot + " ended but drew no " + files.picture.string();
        return outcome;
    }
    outcome.picture_drawn = true;
    return outcome;
}

}  // namespace fanout
