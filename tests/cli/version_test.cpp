// What the executable tells of its build: `live --version`, the build-info
// metric, and the revision that the build script finds in a source tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "build_info/build_info.hpp"
#include "metrics/metrics.hpp"
#include "test_support/process.hpp"

namespace {

using namespace std::chrono_literals;
using live::test::Environment;
using live::test::Finished;
using live::test::read_file;
using live::test::run_program;
using live::test::TempDir;
using live::test::write_file;

constexpr auto patience = 15s;

Finished run_live(const std::vector<std::string>& arguments, const Environment& environment,
                  const std::filesystem::path& directory) {
    std::vector<std::string> argv = {LIVE_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, environment, patience, directory);
}

TEST(Version, IsTheProjectsWithARevisionOfGitsForm) {
    EXPECT_EQ(build_info::version(), LIVE_PROJECT_VERSION);
    const std::string revision(build_info::revision());
    EXPECT_TRUE(revision.empty() || std::regex_match(revision, std::regex("[0-9a-f]{7}(-dirty)?")))
        << revision;
    EXPECT_EQ(build_info::describe(),
              revision.empty() ? std::string(LIVE_PROJECT_VERSION)
                               : std::string(LIVE_PROJECT_VERSION) + " (" + revision + ")");
}

TEST(Version, OnlyAsTheFirstArgumentAndWithoutReadingAnything) {
    const std::string version_line = "live " + build_info::describe() + "\n";
    // An environment and a .env with which a start fails at once: without
    // ORIGIN, and with a log format that is not one.
    Environment broken;
    broken.set("LIVE_LOG_FORMAT", "xml").inherit_sanitizer_options();
    TempDir directory;
    write_file(directory.path() / ".env", "LIVE_LOG_FORMAT=xml\n");
    const std::string start_failure =
        "Error: LIVE_LOG_FORMAT must be \"text\" or \"json\", not \"xml\"\n";
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        int exit_code;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"alone", {"--version"}, 0, version_line, ""},
        {"with more after it", {"--version", "--check", "x"}, 0, version_line, ""},
        {"as the second argument: a start", {"serve", "--version"}, 1, "", start_failure},
        {"in another case: a start", {"--Version"}, 1, "", start_failure},
        {"with a value: a start", {"--version=1"}, 1, "", start_failure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Finished finished = run_live(row.arguments, broken, directory.path());
        ASSERT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_code, row.exit_code);
        EXPECT_EQ(finished.out, row.out);
        EXPECT_EQ(finished.err, row.err);
    }
}

// With five descriptors the event loops cannot be built: a start fails, so a
// --version that answers built none.
TEST(Version, BuildsNoRuntime) {
#ifdef LIVE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own";
#endif
    TempDir directory;
    Environment environment;
    environment.set("ORIGIN", "http://app.test");
    const Finished finished =
        run_program({"/usr/bin/prlimit", "--nofile=5:5", LIVE_EXECUTABLE, "--version"}, environment,
                    patience, directory.path());
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.out, "live " + build_info::describe() + "\n");
}

TEST(BuildInfoMetric, OneGaugeWhoseLabelsAreTheBuild) {
    const std::string text = "\n" + live::metrics::Metrics().scrape();
    EXPECT_NE(text.find("\n# HELP live_build_info "), std::string::npos) << text;
    EXPECT_NE(text.find("\n# TYPE live_build_info gauge\n"), std::string::npos);
    // prometheus-cpp writes the labels in name order.
    const std::string series = "\nlive_build_info{revision=\"" +
                               std::string(build_info::revision()) + "\",version=\"" +
                               std::string(build_info::version()) + "\"} 1\n";
    EXPECT_NE(text.find(series), std::string::npos) << text;
}

// The build script's view of a source tree, run as the build runs it.
class RevisionScript : public testing::Test {
  protected:
    // The revision the script writes for the sources in `source`.
    std::string revision_of(const std::filesystem::path& source,
                            const std::string& forced = "") const {
        const std::filesystem::path output = scratch_.path() / "build_info.cpp";
        const Finished finished =
            run_program({LIVE_CMAKE_PROGRAM, "-DVERSION=1.2.3", "-DSOURCE_DIR=" + source.string(),
                         "-DOUTPUT=" + output.string(), std::string("-DGIT=") + LIVE_GIT_PROGRAM,
                         "-DREVISION=" + forced, "-P", LIVE_REVISION_SCRIPT},
                        Environment::inherited(), patience);
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
        const std::string text = read_file(output);
        EXPECT_NE(text.find("return \"1.2.3\";"), std::string::npos) << text;
        std::smatch match;
        const std::regex revision("revision\\(\\) noexcept \\{\\n    return \"([^\"]*)\";");
        if (!std::regex_search(text, match, revision)) {
            ADD_FAILURE() << text;
            return "?";
        }
        return match[1];
    }

    void git(const std::filesystem::path& tree, const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {LIVE_GIT_PROGRAM,
                                         "-C",
                                         tree.string(),
                                         "-c",
                                         "user.name=test",
                                         "-c",
                                         "user.email=test@test.invalid",
                                         "-c",
                                         "commit.gpgsign=false"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const Finished finished = run_program(argv, Environment::inherited(), patience);
        ASSERT_EQ(finished.exit_code, 0) << finished.err;
    }

    std::string head(const std::filesystem::path& tree) const {
        const Finished finished =
            run_program({LIVE_GIT_PROGRAM, "-C", tree.string(), "rev-parse", "--short=7", "HEAD"},
                        Environment::inherited(), patience);
        return finished.out.substr(0, finished.out.find('\n'));
    }

    TempDir scratch_;
};

TEST_F(RevisionScript, HashDirtyOrNothing) {
    TempDir repository;
    const std::filesystem::path tree = repository.path();
    std::filesystem::create_directories(tree / "sub");
    write_file(tree / "tracked.txt", "one\n");
    write_file(tree / "sub" / "file.txt", "two\n");
    git(tree, {"init", "-q"});
    git(tree, {"add", "."});
    git(tree, {"commit", "-q", "-m", "first"});
    const std::string hash = head(tree);
    ASSERT_EQ(hash.size(), 7u);

    EXPECT_EQ(revision_of(tree), hash) << "clean";
    write_file(tree / "untracked.txt", "new\n");
    EXPECT_EQ(revision_of(tree), hash) << "an untracked file is no change";
    write_file(tree / "tracked.txt", "changed\n");
    EXPECT_EQ(revision_of(tree), hash + "-dirty") << "a changed tracked file";
    git(tree, {"add", "tracked.txt"});
    EXPECT_EQ(revision_of(tree), hash + "-dirty") << "a staged change";
    EXPECT_EQ(revision_of(tree / "sub"), "") << "sources inside another project's checkout";
    EXPECT_EQ(revision_of(tree, "1.2.3-1~deb12"), "1.2.3-1~deb12") << "a revision given";
    EXPECT_EQ(revision_of(tree, "a\"b c"), "abc") << "only a hash's characters";

    TempDir tarball;
    write_file(tarball.path() / "CMakeLists.txt", "");
    EXPECT_EQ(revision_of(tarball.path()), "") << "outside git";
}

TEST_F(RevisionScript, RewritesTheSourceOnlyWhenItChanges) {
    TempDir tarball;
    const std::filesystem::path output = scratch_.path() / "build_info.cpp";
    EXPECT_EQ(revision_of(tarball.path(), "abc1234"), "abc1234");
    const auto written = std::filesystem::last_write_time(output);
    // Older than any rewrite could be, so that a rewrite shows even on a
    // file system with coarse times.
    std::filesystem::last_write_time(output, written - 1h);
    EXPECT_EQ(revision_of(tarball.path(), "abc1234"), "abc1234");
    EXPECT_EQ(std::filesystem::last_write_time(output), written - 1h) << "unchanged: not written";
    EXPECT_EQ(revision_of(tarball.path(), "def5678"), "def5678");
    EXPECT_NE(std::filesystem::last_write_time(output), written - 1h) << "changed: written";
}

}  // namespace
