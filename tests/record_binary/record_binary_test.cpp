// The record executable against the replay upstream on loopback: what it
// records plays back to the same state, it stops cleanly on a signal, and it
// says clearly what keeps it from recording.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "data/json.hpp"
#include "replay/generate.hpp"
#include "replay/recording.hpp"
#include "replay/server.hpp"
#include "test_support/eventually.hpp"
#include "test_support/generated_session.hpp"
#include "test_support/played_state.hpp"
#include "test_support/process.hpp"

#ifndef RECORD_EXECUTABLE
#error "RECORD_EXECUTABLE must name the record executable"
#endif
#ifndef PRLIMIT_PROGRAM
#error "PRLIMIT_PROGRAM must name util-linux's prlimit"
#endif

namespace {

using namespace std::chrono_literals;
using namespace live::test;

// Upper bound of every wait; a passing test never waits it out.
constexpr std::chrono::milliseconds patience = 30s;

// Nothing listens there: connection attempts fail at once, on loopback.
const std::string unreachable = "ws://127.0.0.1:1/signalr/connect";

// NO_COLOR keeps colour codes out of standard error, which the tests search and compare as plain
// text.
Environment recorder_environment(const std::string& ws_url) {
    Environment environment;
    environment.set("WS_URL", ws_url).set("NO_COLOR", "1").inherit_sanitizer_options();
    return environment;
}

// A folder to run in, with an empty .env so that no .env of a parent applies.
struct Workspace {
    Workspace() { write_file(folder.path() / ".env", ""); }
    // Builds the path only; nothing is created, which the tests use for files that must not exist
    // yet.
    [[nodiscard]] std::string path(const std::string& name) const {
        return (folder.path() / name).string();
    }
    TempDir folder;
};

// The record executable in a workspace of its own, recording from ws_url to
// copy_path() and trying again 10 ms after a failure; `more` adds arguments.
class Recorder {
  public:
    explicit Recorder(const std::string& ws_url, const std::vector<std::string>& more = {}) {
        Child::Launch launch;
        // The defaults come first and `more` is appended to them. copy_path() can be used here
        // because `workspace_` is initialised before this body runs.
        launch.argv = {RECORD_EXECUTABLE, "--out", copy_path(), "--pause", "10ms"};
        launch.argv.insert(launch.argv.end(), more.begin(), more.end());
        launch.environment = recorder_environment(ws_url);
        launch.working_directory = workspace_.folder.path();
        launch.out_file = workspace_.path("record.out");
        launch.err_file = workspace_.path("record.err");
        // Made last, once the launch description is complete; the optional is what allows the
        // child to be constructed this late.
        child_.emplace(launch);
    }

    [[nodiscard]] std::string copy_path() const { return workspace_.path("copy.txt"); }
    void signal(int number) { ::kill(child_->pid(), number); }
    // An empty result means the child did not end in time. It compares unequal to 0, so one
    // ASSERT_EQ covers both a hanging recorder and a failing one.
    std::optional<int> wait_exit() { return child_->wait_exit(patience); }
    [[nodiscard]] std::string err() const { return child_->err(); }

  private:
    // Declared before `child_` and thus destroyed after it: the child's object is gone before the
    // folder it runs in.
    Workspace workspace_;
    std::optional<Child> child_;
};

// The replay upstream's WebSocket URL.
std::string connect_url(const replay::Server& server) {
    return "ws://" + server.base() + "/connect";
}

// The recording at path once it parses and holds at least `frames` frames.
std::optional<replay::Recording> wait_for_frames(const std::string& path, std::size_t frames) {
    std::optional<replay::Recording> seen;
    eventually(
        [&] {
            // The recorder may be writing while this reads, so text that does not parse yet is a
            // reason to look again and not an error.
            auto parsed = replay::parse_recording(read_file(path));
            // At least, not exactly: more frames can be added between two looks.
            if (parsed && parsed->frames.size() >= frames) {
                // Keeps the very recording that met the condition. After a timeout `seen` is still
                // empty, which the callers assert on.
                seen = std::move(*parsed);
                return true;
            }
            return false;
        },
        patience, 20ms);
    return seen;
}

// A replay upstream playing a generated session at `speed`, taking any
// credentials; it closes after the last frame unless told to hold.
replay::Options generated_upstream(double speed) {
    replay::Options upstream;
    upstream.recording = generated_session(5, 4s);
    // Divides the playing time: at 4, a frame is due after a quarter of its offset.
    upstream.speed = speed;
    upstream.check_credentials = false;
    return upstream;
}

TEST(Record, ACopyOfAReplayedSessionPlaysBackToTheSameState) {
    replay::Options upstream = generated_upstream(4);
    // Without it the upstream would close and the recorder would connect again, adding a second
    // reply and more frames to a copy whose count is checked exactly.
    upstream.hold = true;  // the connection stays open after the last frame
    replay::Server server(upstream);

    Recorder recorder(connect_url(server));
    const std::string copy_path = recorder.copy_path();
    const std::size_t frames = upstream.recording.frames.size();
    ASSERT_TRUE(wait_for_frames(copy_path, frames)) << recorder.err();
    // Sent once all the frames can be read from the file, so the stop cannot cut the session
    // short.
    recorder.signal(SIGINT);
    ASSERT_EQ(recorder.wait_exit(), 0) << recorder.err();

    auto copy = replay::parse_recording(read_file(copy_path));
    ASSERT_TRUE(copy) << copy.error();
    // Byte for byte: the state as the reply held it, every frame unchanged.
    EXPECT_TRUE(copy->state == upstream.recording.state);
    ASSERT_EQ(copy->frames.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Compared inside ASSERT_TRUE, so a failure prints the index and not two long frames.
        ASSERT_TRUE(copy->frames[i].text == upstream.recording.frames[i].text) << "frame " << i;
    }
    EXPECT_EQ(data::to_json(live::test::played_state(*copy)),
              data::to_json(live::test::played_state(upstream.recording)));
    // The offsets follow the play, which took the recording's length over the speed.
    const auto played = upstream.recording.frames.back().offset / 4;
    // Half the playing time is a loose lower bound that still rules out offsets left at zero. A
    // slow machine can only make them larger.
    EXPECT_GE(copy->frames.back().offset, played / 2);

    const std::string err = recorder.err();
    EXPECT_NE(err.find("record: connected to the upstream\n"), std::string::npos) << err;
    EXPECT_NE(err.find("record: stopped after "), std::string::npos) << err;
    EXPECT_NE(err.find(": " + std::to_string(frames) + " frames, "), std::string::npos) << err;
}

TEST(Record, AReconnectRecordsTheNewReplyAsAFrameThatReplacesTheState) {
    // The close is what makes the recorder connect again, and the upstream then answers with a new
    // reply and replays the session.
    const replay::Options upstream = generated_upstream(8);  // closes after the last frame
    replay::Server server(upstream);

    Recorder recorder(connect_url(server));
    const std::string copy_path = recorder.copy_path();
    const std::size_t frames = upstream.recording.frames.size();
    // The whole session, the second reply, and the session again.
    ASSERT_TRUE(wait_for_frames(copy_path, 2 * frames + 1)) << recorder.err();
    // The other stop signal: it must end the recorder with status 0, as SIGINT does.
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait_exit(), 0) << recorder.err();

    auto copy = replay::parse_recording(read_file(copy_path));
    ASSERT_TRUE(copy) << copy.error();
    // The recorder kept running between the wait and the signal, so parts of a third round may
    // follow.
    ASSERT_GE(copy->frames.size(), 2 * frames + 1);
    // With 10 frames, the first session fills indexes 0 to 9, the second reply is at 10 and the
    // repeated session at 11 to 20.
    EXPECT_TRUE(copy->frames[frames].text ==
                "{\"R\":" + upstream.recording.state + ",\"I\":\"1\"}");
    // Cuts off what a further round may have added. A session played in part would leave a
    // different state than the complete one compared below.
    copy->frames.resize(2 * frames + 1);
    EXPECT_EQ(data::to_json(live::test::played_state(*copy)),
              data::to_json(live::test::played_state(upstream.recording)));
    EXPECT_NE(
        recorder.err().find("record: disconnected from the upstream; reconnecting in 10 ms\n"),
        std::string::npos)
        << recorder.err();
}

TEST(Record, AStopWhileConnectingEndsTheAttemptWithoutReportingIt) {
    replay::Options upstream;
    upstream.check_credentials = false;
    // The upgrade request gets no answer, which keeps the recorder in the middle of its attempt to
    // connect.
    upstream.faults.upgrade = replay::UpgradeFault::never;
    replay::Server server(upstream);

    Recorder recorder(connect_url(server));
    // Waits until the request has arrived, so the signal meets an attempt under way and not a
    // recorder still starting.
    ASSERT_TRUE(server.wait_for([](const replay::Received& r) { return !r.upgrade_heads.empty(); },
                                patience))
        << recorder.err();
    recorder.signal(SIGINT);
    ASSERT_EQ(recorder.wait_exit(), 0) << recorder.err();
    const std::string err = recorder.err();
    // These three searches must fail: an attempt ended by the stop is neither an error nor an
    // unreachable upstream.
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot reach"), std::string::npos) << err;
    EXPECT_EQ(err.find("stopped all the same"), std::string::npos) << err;
    EXPECT_NE(err.find("record: stopped after "), std::string::npos) << err;
    // Even without a connection the file left behind is a recording that parses.
    EXPECT_TRUE(replay::parse_recording(read_file(recorder.copy_path())));
}

TEST(Record, AnUnreachableUpstreamIsReportedAndTriedAgain) {
    // The duration ends the run without a signal, and with a pause of 10 ms it leaves time for
    // several attempts.
    Recorder recorder(unreachable, {"--duration", "500ms"});
    ASSERT_EQ(recorder.wait_exit(), 0) << recorder.err();
    const std::string err = recorder.err();
    const std::string report =
        "record: cannot reach the upstream: Connection refused; trying again every 10 ms\n";
    // Once while the failure stays the same; the log has every attempt.
    const auto first = err.find(report);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from just behind the first match finds a repeat if there is one.
    EXPECT_EQ(err.find(report, first + 1), std::string::npos) << err;
    const auto attempt = std::string("error occored starting the client, restarting");
    // The inner search finds the first attempt, the outer one starts a character later and finds
    // the second. With no attempt at all, npos + 1 wraps to 0, and the outer search still returns
    // npos.
    const auto second_attempt = err.find(attempt, err.find(attempt) + 1);
    EXPECT_NE(second_attempt, std::string::npos) << err;
    EXPECT_NE(err.find("(the upstream sent no state: nothing to replay)"), std::string::npos)
        << err;
    auto copy = replay::parse_recording(read_file(recorder.copy_path()));
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(copy->frames.empty());
}

TEST(Record, AFileThatCannotBeWrittenEndsItWithStatusOne) {
    Workspace workspace;
    const std::string existing = workspace.path("existing.txt");
    write_file(existing, "an earlier recording\n");
    // The folder in this path is not created, so opening the file fails.
    const std::string missing = workspace.path("missing/copy.txt");
    struct Row {
        std::vector<std::string> args;
        std::string error;  // the last line of standard error
    };
    // Three ways to fail: the folder is missing, the file exists and may not be replaced, and the
    // file opens but cannot be written, as /dev/full refuses writes with "No space left on
    // device".
    const std::vector<Row> rows = {
        {{"--out", missing}, "Error: cannot create " + missing + ": No such file or directory\n"},
        {{"--out", existing},
         "Error: cannot create " + existing + ": it exists (--force replaces it)\n"},
        {{"--out", "/dev/full", "--force"},
         "Error: cannot write /dev/full: No space left on device\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        std::vector<std::string> argv = {RECORD_EXECUTABLE};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // No upstream is needed, as the file alone decides the outcome.
        const auto finished =
            run_program(argv, recorder_environment(unreachable), patience, workspace.folder.path());
        EXPECT_EQ(finished.exit_code, 1);
        // Guards the subtraction below: with a shorter text the unsigned difference would wrap
        // around and substr would throw.
        ASSERT_GE(finished.err.size(), row.error.size());
        EXPECT_EQ(finished.err.substr(finished.err.size() - row.error.size()), row.error)
            << finished.err;
    }
    // Checked after all the rows: the refused recording left the earlier content as it was.
    EXPECT_EQ(read_file(existing), "an earlier recording\n");
}

TEST(Record, AWriteThatFailsMidwayEndsItWithTheFileCutToItsLastWholeLine) {
    replay::Options upstream = generated_upstream(4);
    upstream.hold = true;
    replay::Server server(upstream);

    // A file size limit that the state line and a few frames fit in.
    const std::size_t limit = replay::format_header().size() +
                              replay::format_state_line(upstream.recording.state).size() + 40000;
    Workspace workspace;
    const std::string copy_path = workspace.path("copy.txt");
    // prlimit sets the limit and then runs the rest of its arguments, so the limit holds for the
    // recorder and not for this test.
    const auto finished =
        run_program({PRLIMIT_PROGRAM, "--fsize=" + std::to_string(limit), RECORD_EXECUTABLE,
                     "--out", copy_path, "--pause", "10ms"},
                    recorder_environment(connect_url(server)), patience, workspace.folder.path());
    // Going over the limit raises SIGXFSZ, which by default kills the process. Status 1 with the
    // message below shows that the recorder survived it to report the failure.
    EXPECT_EQ(finished.exit_code, 1);
    const std::string error = "Error: cannot write " + copy_path + ": File too large\n";
    ASSERT_GE(finished.err.size(), error.size());
    EXPECT_EQ(finished.err.substr(finished.err.size() - error.size()), error) << finished.err;

    const std::string text = read_file(copy_path);
    // The line that did not fit is removed entirely, so the file stays below the limit and ends
    // with a newline.
    EXPECT_LT(text.size(), limit);
    EXPECT_TRUE(text.ends_with('\n'));
    auto copy = replay::parse_recording(text);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(copy->state == upstream.recording.state);
    // Together with the next check this shows that the failure came midway: some frames were
    // written, but not all.
    ASSERT_FALSE(copy->frames.empty());
    ASSERT_LT(copy->frames.size(), upstream.recording.frames.size());
    for (std::size_t i = 0; i < copy->frames.size(); ++i) {
        ASSERT_TRUE(copy->frames[i].text == upstream.recording.frames[i].text) << "frame " << i;
    }
}

TEST(Record, TheCommandLine) {
    Workspace workspace;
    const auto help = run_program({RECORD_EXECUTABLE, "--help"}, recorder_environment(unreachable),
                                  patience, workspace.folder.path());
    EXPECT_EQ(help.exit_code, 0);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: record [--out FILE]", 0), 0u) << help.out;

    const auto bad =
        run_program({RECORD_EXECUTABLE, "--pause", "soon"}, recorder_environment(unreachable),
                    patience, workspace.folder.path());
    // A wrong command line has its own status, apart from the 1 of a recording that failed. The
    // message goes to standard error with the usage after it, while --help prints to standard
    // output.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err.rfind("record: --pause takes a length of time such as 3s or 250ms, not "
                            "'soon'\n\nusage: record",
                            0),
              0u)
        << bad.err;
}

}  // namespace
