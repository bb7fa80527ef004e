/*
 * Checks how benchmark rows become a gnuplot data file, a script and a picture. benchmark_rows()
 * builds one fixed set of rows with an awkward order and gaps, and the data and script tests run
 * it through plot_data() and plot_script(). blocks_of() reads the data text back the way gnuplot
 * would, so that the tests compare figures and block numbers rather than exact formatting. The
 * write_plot() tests work in temporary directories and cover the ways drawing can fail; the last
 * one needs a real gnuplot and is skipped without it.
 */
#include "plot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace fanout {
namespace {

// A row with figures. The nonzero delivered count matters: benchmark_rows() sets it back to 0 to
// make a run that must not be drawn. The p50 is just half the p99, as no test here checks it.
StreamRun measured(std::size_t clients, const std::string& server, Variant variant, double cpu,
                   double p99) {
    StreamRun run;
    run.clients = clients;
    run.server = server;
    run.variant = variant;
    run.delivered = 1000;
    run.cpu_us_per_event = cpu;
    run.p50_ms = p99 / 2;
    run.p99_ms = p99;
    return run;
}

// A row that was not run. The figures keep their defaults and not_applicable holds the reason,
// which plot_data() is expected to repeat in a comment line.
StreamRun skipped(std::size_t clients, const std::string& server, Variant variant,
                  const std::string& why) {
    StreamRun run;
    run.clients = clients;
    run.server = server;
    run.variant = variant;
    run.not_applicable = why;
    return run;
}

// The rows in the order the benchmark makes them: N outermost, then the
// variant, then the server; a floor gzip series between the drawn ones, a
// skipped row, a run that delivered nothing, and one N out of order.
std::vector<StreamRun> benchmark_rows() {
    std::vector<StreamRun> runs;
    for (const std::size_t n : {1000, 100}) {
        // The figures at 100 clients are twice those at 1000, so a test can tell from a value
        // which N it came from: floor gzip has a CPU of 180 at 100 clients and 90 at 1000.
        const double k = n == 100 ? 2.0 : 1.0;
        runs.push_back(measured(n, "live", Variant::plain, 5 * k, 8 * k));
        runs.push_back(measured(n, "floor", Variant::plain, 4 * k, 7 * k));
        runs.push_back(measured(n, "nchan", Variant::plain, 9 * k, 11 * k));
        runs.push_back(measured(n, "live", Variant::gzip, 6 * k, 9 * k));
        runs.push_back(measured(n, "floor", Variant::gzip, 90 * k, 17000 * k));
        runs.push_back(skipped(n, "nchan", Variant::gzip, "not applicable: uncompressed"));
        runs.push_back(measured(n, "live", Variant::h2, 7 * k, 10 * k));
        runs.push_back(skipped(n, "floor", Variant::h2, "h2 skipped (HTTP/1.1 only)"));
    }
    // This N appears in no other row, so if the run were taken for a measured one, 5000 would show
    // up as an extra row in the data or an extra tick on the x axis.
    StreamRun empty = measured(5000, "nchan", Variant::plain, 0, 0);
    empty.delivered = 0;
    empty.note = "only 12 of 5000 clients streaming";
    runs.push_back(empty);
    return runs;
}

// One data line without its p50, which blocks_of() reads only to get past it.
struct Row {
    std::size_t clients = 0;
    std::string server;
    std::string variant;
    double cpu = 0;
    double p99 = 0;
};

// The data file as gnuplot reads it: blocks separated by two blank lines,
// comment lines ignored, whitespace-separated columns.
std::vector<std::vector<Row>> blocks_of(const std::string& data) {
    std::vector<std::vector<Row>> blocks(1);
    std::istringstream in(data);
    int blank = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            // The block is opened at exactly the second blank line, so a third one adds nothing,
            // and blank lines before the first row do not leave an empty block in front. Either
            // would shift the index of the blocks after it.
            if (++blank == 2 && !blocks.back().empty()) {
                blocks.emplace_back();
            }
            continue;
        }
        blank = 0;
        if (line[0] == '#') {
            continue;
        }
        std::istringstream columns(line);
        Row row;
        double p50 = 0;
        columns >> row.clients >> row.server >> row.variant >> row.cpu >> p50 >> row.p99;
        // Extraction fails if a column is missing or is not a number, so this also checks the
        // shape of every data line, with the line itself as the message.
        EXPECT_TRUE(columns) << line;
        blocks.back().push_back(row);
    }
    return blocks;
}

// Gives the first executable gnuplot in the order of PATH, or an empty string if PATH is unset or
// has none. write_plot() takes an empty string to mean the same.
std::string gnuplot_on_path() {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path == nullptr ? "" : path);
    for (std::string directory; std::getline(directories, directory, ':');) {
        std::string candidate = directory + "/gnuplot";
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

TEST(PlotFiles, TargetIsAPictureOrADirectory) {
    struct Case {
        const char* target;
        const char* data;
        const char* script;
        const char* picture;
    };
    const Case cases[] = {
        {"results/", "results/fanout.dat", "results/fanout.gp", "results/fanout.png"},
        {"results", "results/fanout.dat", "results/fanout.gp", "results/fanout.png"},
        {"out/run.png", "out/run.dat", "out/run.gp", "out/run.png"},
        {"run.png", "run.dat", "run.gp", "run.png"},
        // A directory that happens to end in .png is still a directory.
        {"pictures.png/", "pictures.png/fanout.dat", "pictures.png/fanout.gp",
         "pictures.png/fanout.png"},
    };
    for (const Case& c : cases) {
        const PlotFiles files = plot_files(c.target);
        // Both sides are compared as normalized paths, so a doubled slash or a "./" in the result
        // would not fail the test.
        EXPECT_EQ(files.data.lexically_normal(), std::filesystem::path(c.data)) << c.target;
        EXPECT_EQ(files.script.lexically_normal(), std::filesystem::path(c.script)) << c.target;
        EXPECT_EQ(files.picture.lexically_normal(), std::filesystem::path(c.picture)) << c.target;
    }
}

TEST(PlotSeries, DrawsPlainForEveryServerAndTheRelaysOtherVariants) {
    struct Case {
        const char* server;
        Variant variant;
        bool drawn;
    };
    const Case cases[] = {
        {"live", Variant::plain, true},  {"live", Variant::gzip, true},
        {"live", Variant::h2, true},     {"live-metrics", Variant::h2, true},
        {"floor", Variant::plain, true}, {"nchan", Variant::plain, true},
        {"floor", Variant::gzip, false},
    };
    for (const Case& c : cases) {
        // The series is built with no rows: whether it is drawn has to follow from the server and
        // the variant alone.
        EXPECT_EQ(drawn(PlotSeries{c.server, c.variant, {}}), c.drawn)
            << c.server << " " << variant_name(c.variant);
    }
}

TEST(PlotData, OneBlockPerSeriesInIncreasingClients) {
    const std::vector<std::vector<Row>> blocks = blocks_of(plot_data(benchmark_rows()));
    // live plain, floor plain, nchan plain, live gzip, floor gzip, live h2; the
    // skipped rows and the empty nchan run have no figures.
    ASSERT_EQ(blocks.size(), 6U);
    for (const std::vector<Row>& block : blocks) {
        // The assertions on sizes stop the test before an index past the end. The rows went in
        // with 1000 before 100, so finding 100 first shows that they were sorted.
        ASSERT_EQ(block.size(), 2U);
        EXPECT_EQ(block[0].clients, 100U) << block[0].server << " " << block[0].variant;
        EXPECT_EQ(block[1].clients, 1000U);
        EXPECT_EQ(block[0].server, block[1].server);
        EXPECT_EQ(block[0].variant, block[1].variant);
    }
    EXPECT_EQ(blocks[4][0].server, "floor");
    EXPECT_EQ(blocks[4][0].variant, "gzip");
    // Blocks come in the order in which their series first appear, which puts floor gzip at index
    // 4. Its first row is N = 100, so the CPU is 90 * 2 = 180; its second is N = 1000, where the
    // p99 is 17000 * 1.
    EXPECT_DOUBLE_EQ(blocks[4][0].cpu, 180);
    EXPECT_DOUBLE_EQ(blocks[4][1].p99, 17000);
}

TEST(PlotData, SaysWhyARowHasNoFigures) {
    const std::string data = plot_data(benchmark_rows());
    EXPECT_NE(data.find("# 1000 nchan gzip: not applicable: uncompressed\n"), std::string::npos)
        << data;
    EXPECT_NE(data.find("# 5000 nchan plain: only 12 of 5000 clients streaming\n"),
              std::string::npos)
        << data;
}

// Each line of the script draws the block of its own title: an index off by
// the undrawn floor gzip block would put the floor's figures under live's name.
TEST(PlotScript, EveryLineDrawsTheBlockItIsNamedFor) {
    const std::vector<StreamRun> runs = benchmark_rows();
    const std::vector<std::vector<Row>> blocks = blocks_of(plot_data(runs));
    const std::string script = plot_script(runs, plot_files("out"), "a title");
    const std::map<std::string, std::string> label_of{
        {"live", "live"}, {"floor", "floor"}, {"nchan", "nginx+nchan"}};

    // The dot does not match a line break, so a match stays within one line of the script and
    // pairs an index with the title of the same series. The groups are the block index, the y
    // column and the title.
    const std::regex line(R"(index (\d+) using 1:(\d+) .* title '([^']*)')");
    std::map<std::string, int> columns;  // "title column" -> times drawn
    for (auto it = std::sregex_iterator(script.begin(), script.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::size_t index = std::stoul((*it)[1]);
        // Checked before the block is read, since an index past the last block would otherwise
        // read outside the vector.
        ASSERT_LT(index, blocks.size()) << (*it)[0];
        const Row& row = blocks[index][0];
        EXPECT_EQ((*it)[3].str(), label_of.at(row.server) + " " + row.variant);
        ++columns[(*it)[3].str() + " " + (*it)[2].str()];
    }
    // Five series in each panel: CPU (column 4), then p99 (column 6).
    EXPECT_EQ(columns.size(), 10U) << script;
    // The undrawn series must still keep its place in the data: live h2 is block 5, not 4,
    // although floor gzip is absent from both panels.
    EXPECT_EQ(columns.count("floor gzip 4"), 0U);
    EXPECT_EQ(columns.count("live gzip 6"), 1U);
    // The script names the picture without its directory, "out". The ticks below leave out 5000,
    // whose only run delivered nothing, and are in increasing order.
    EXPECT_NE(script.find("set output 'fanout.png'"), std::string::npos);
    EXPECT_NE(script.find("set xtics (100, 1000)"), std::string::npos);
}

TEST(PlotScript, QuotesTitleAndFileNames) {
    const std::string script =
        plot_script(benchmark_rows(), plot_files("it's/run's.png"), "Bob's run");
    // Inside a single-quoted gnuplot string a quote is written as two. The directory "it's" is not
    // part of the name here, only the file name is.
    EXPECT_NE(script.find("set output 'run''s.png'"), std::string::npos) << script;
    EXPECT_NE(script.find("plot 'run''s.dat' index"), std::string::npos) << script;
    EXPECT_NE(script.find("title 'Bob''s run'"), std::string::npos) << script;
}

// A long file name, every character of it a quote to double, stays whole.
TEST(PlotScript, LongFileNamesAreNotCut) {
    // Doubling turns the 250 quotes into 500, so the text searched for below is 5 + 506 + 18 = 529
    // characters long. That is more than the 511 that format() can return, so a script line built
    // in such a buffer would lose its end.
    const std::string stem(250, '\'');
    const std::string script = plot_script(benchmark_rows(), plot_files(stem + ".png"), "t");
    const std::string quoted_data = "'" + std::string(500, '\'') + ".dat'";
    EXPECT_NE(script.find("plot " + quoted_data + " index 0 using 1:4"), std::string::npos);
    // live h2 is the last series of the first panel. Its title followed directly by the next
    // command shows that the plot command is complete to its end and has no continuation after the
    // last series.
    EXPECT_NE(script.find("title 'live h2'\nset title"), std::string::npos) << script;
}

TEST(WritePlot, WithoutAWorkingGnuplotTheDataFileIsStillWritten) {
    struct Case {
        const char* name;
        std::string gnuplot;
        const char* why;
    };
    const Case cases[] = {
        {"none on PATH", "", "gnuplot is not on PATH"},
        {"missing file", "/nonexistent/gnuplot", "cannot start /nonexistent/gnuplot"},
        {"fails", "/bin/false", "/bin/false failed (exit status 1)"},
    };
    for (const Case& c : cases) {
        // Made inside the loop, so a case cannot pass on the files of the one before it.
        const live::test::TempDir dir;
        const PlotOutcome outcome =
            write_plot(benchmark_rows(), dir.path() / "results", "t", c.gnuplot);
        EXPECT_TRUE(outcome.data_written) << c.name;
        EXPECT_FALSE(outcome.picture_drawn) << c.name;
        EXPECT_NE(outcome.why_not.find(c.why), std::string::npos)
            << c.name << ": " << outcome.why_not;
        // The data must be complete, not merely present, so that the picture can still be drawn
        // from it later.
        EXPECT_EQ(live::test::read_file(outcome.files.data), plot_data(benchmark_rows())) << c.name;
        EXPECT_FALSE(std::filesystem::exists(outcome.files.picture)) << c.name;
    }
}

TEST(WritePlot, NothingMeasuredMeansNothingToDraw) {
    const live::test::TempDir dir;
    const std::vector<StreamRun> runs{skipped(100, "floor", Variant::h2, "h2 skipped")};
    // /bin/false would fail with an exit status if it were run, so the reason expected below also
    // shows that the lack of rows is what gets reported.
    const PlotOutcome outcome = write_plot(runs, dir.path(), "t", "/bin/false");
    EXPECT_TRUE(outcome.data_written);
    EXPECT_FALSE(outcome.picture_drawn);
    EXPECT_EQ(outcome.why_not, "no measured row to draw");
}

TEST(WritePlot, GnuplotDrawsAPng) {
    const std::string gnuplot = gnuplot_on_path();
    if (gnuplot.empty()) {
        GTEST_SKIP() << "no gnuplot on PATH";
    }
    const live::test::TempDir dir;
    // A quote in the directory and in the title: gnuplot must still parse it.
    const PlotOutcome outcome =
        write_plot(benchmark_rows(), dir.path() / "it's" / "run.png", "Bob's run", gnuplot);
    // Stops here with gnuplot's reason if there is no picture, rather than failing on a file that
    // cannot be read.
    ASSERT_TRUE(outcome.picture_drawn) << outcome.why_not;
    EXPECT_EQ(outcome.files.picture, dir.path() / "it's" / "run.png");
    const std::string png = live::test::read_file(outcome.files.picture);
    // These eight bytes are the signature every PNG file starts with, so an empty file or an error
    // text under the right name does not pass.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace fanout
