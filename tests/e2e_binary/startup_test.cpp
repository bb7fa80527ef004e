// Start-up of the live executable: the failures and their texts, the log at
// start-up, and the .env file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_info/build_info.hpp"
#include "http_clients.hpp"
#include "live_process.hpp"
#include "replay/server.hpp"

namespace e2e {
namespace {

// One start that must fail, as changes to service_environment and the output expected. An error
// without a final newline is compared as a prefix. An empty log means that nothing may be written
// to standard output; any other log must be the end of it.
struct FailureCase {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt: unset
    std::string error;                                                        // stderr, whole
    std::string log = {};                                                     // stdout, whole
};

// The start-up line's fields after the address, as the text layout writes them.
std::string build_fields() {
    // Starts with a space so that it can follow the address field directly. The values come from
    // the build information linked into the test, so they need no update with a new version.
    return " version=\"" + std::string(build_info::version()) + "\" revision=\"" +
           std::string(build_info::revision()) + "\"";
}

// Runs the executable once per case and checks both streams, so an extra line on standard error
// fails the test as much as a wrong text does.
TEST(Startup, FailsWithOneErrorLineAndStatusOne) {
    // A label longer than 63 bytes cannot go into a DNS query: the lookup fails
    // on this machine without sending anything.
    const std::string unresolvable = std::string(70, 'a') + ".test:4000";
    // The errors that several settings get.
    const std::string wildcard_origin =
        "Error: ORIGIN lists \"*\": list the allowed origins themselves, separated by \";\"\n";
    const std::string invalid_address = "Error: invalid socket address\n";
    // Stops before the value, so that each case adds its own in quotes.
    const std::string metrics_address_form =
        "Error: METRICS_ADDRESS must be host:port (an IPv6 host in brackets) with a port from 0 "
        "to 65535, not ";
    // The numeric cases sit just outside their ranges: 65536 is one more than the largest port,
    // and 0 is one less than the smallest value allowed for the settings that start at 1.
    const std::vector<FailureCase> cases = {
        {"origin unset", {{"ORIGIN", std::nullopt}}, "Error: environment variable not found\n"},
        {"origin not utf-8",
         {{"ORIGIN", "http://a\xff.test"}},
         "Error: environment variable was not valid unicode: \"http://a\\xff.test\"\n"},
        {"origin a wildcard", {{"ORIGIN", "*"}}, wildcard_origin},
        {"origin with a wildcard entry", {{"ORIGIN", "http://a.test;*"}}, wildcard_origin},
        {"address empty", {{"LIVE_ADDRESS", ""}}, invalid_address},
        {"address without port", {{"LIVE_ADDRESS", "127.0.0.1"}}, invalid_address},
        {"name without port", {{"LIVE_ADDRESS", "localhost"}}, invalid_address},
        {"empty port", {{"LIVE_ADDRESS", "127.0.0.1:"}}, invalid_address},
        {"port a name", {{"LIVE_ADDRESS", "127.0.0.1:http"}}, invalid_address},
        {"port too big", {{"LIVE_ADDRESS", "127.0.0.1:65536"}}, invalid_address},
        {"host unresolvable",
         {{"LIVE_ADDRESS", unresolvable}},
         "Error: could not resolve to any address\n"},
        {"write timeout not a number",
         {{"LIVE_WRITE_TIMEOUT", "1m"}},
         "Error: LIVE_WRITE_TIMEOUT must be a whole number of seconds from 1 to 86400, not "
         "\"1m\"\n"},
        {"ready age zero",
         {{"LIVE_READY_MAX_AGE", "0"}},
         "Error: LIVE_READY_MAX_AGE must be a whole number of seconds from 1 to 86400, not "
         "\"0\"\n"},
        {"ready age with a unit",
         {{"LIVE_READY_MAX_AGE", "15s"}},
         "Error: LIVE_READY_MAX_AGE must be a whole number of seconds from 1 to 86400, not "
         "\"15s\"\n"},
        {"no connections allowed",
         {{"LIVE_MAX_CONNECTIONS", "0"}},
         "Error: LIVE_MAX_CONNECTIONS must be a whole number of connections from 1 to "},
        {"per address negative",
         {{"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "-2"}},
         "Error: LIVE_MAX_CONNECTIONS_PER_ADDRESS must be a whole number of connections from 1 "
         "to "},
        {"metrics address without port",
         {{"METRICS_ADDRESS", "127.0.0.1"}},
         metrics_address_form + "\"127.0.0.1\"\n"},
        {"metrics port too big",
         {{"METRICS_ADDRESS", "127.0.0.1:65536"}},
         metrics_address_form + "\"127.0.0.1:65536\"\n"},
        {"metrics host unresolvable",
         {{"METRICS_ADDRESS", unresolvable}},
         "Error: metrics listener on \"" + unresolvable + "\": could not resolve to any address\n"},
        {"message values zero",
         {{"LIVE_MAX_MESSAGE_VALUES", "0"}},
         "Error: LIVE_MAX_MESSAGE_VALUES must be a whole number of values from 1 to 100000000, "
         "not \"0\"\n"},
        {"message values not a number",
         {{"LIVE_MAX_MESSAGE_VALUES", "many"}},
         "Error: LIVE_MAX_MESSAGE_VALUES must be a whole number of values from 1 to 100000000, "
         "not \"many\"\n"},
        {"log format unknown",
         {{"LIVE_LOG_FORMAT", "xml"}},
         "Error: LIVE_LOG_FORMAT must be \"text\" or \"json\", not \"xml\"\n"},
        // The start-up line comes before the failure, with the address as given.
        {"address empty, logging",
         {{"LIVE_ADDRESS", ""}, {"LIVE_LOG", "info"}},
         invalid_address,
         "starting live service addr=\"\"" + build_fields() + "\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the changes of one do not leak into the next.
        Environment environment = service_environment();
        for (const auto& [name, value] : c.changes) {
            // Unset and empty are different inputs: the case "address empty" sets the variable to
            // an empty string, while "origin unset" removes it.
            if (value) {
                environment.set(name, *value);
            } else {
                environment.unset(name);
            }
        }
        const Finished finished = run_live(environment);
        // A setting accepted by mistake would leave the service running, so reaching the time
        // limit is reported as its own failure before the status is looked at.
        ASSERT_FALSE(finished.timed_out) << "still running; stdout: " << finished.out;
        EXPECT_EQ(finished.exit_code, 1);
        // The largest connection count allowed depends on the descriptor limit.
        if (c.error.ends_with("\n")) {
            EXPECT_EQ(finished.err, c.error);
        } else {
            // The number at the end depends on the machine, so only the text before it is
            // compared; counting the newlines still makes sure that there is exactly one line.
            EXPECT_TRUE(finished.err.starts_with(c.error)) << finished.err;
            EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1);
        }
        if (c.log.empty()) {
            EXPECT_EQ(finished.out, "");
        } else {
            // Compares the end only, since a timestamp that differs on each run comes first.
            EXPECT_TRUE(finished.out.ends_with(c.log)) << finished.out;
        }
    }
}

TEST(Startup, SecondInstanceOnTheSameAddressFailsAndTheFirstServesOn) {
    LiveProcess first(service_environment());
    ASSERT_TRUE(first.wait_serving()) << first.errors();
    Environment second = service_environment();
    // The first instance was started on port 0, so its real port is known only after wait_serving.
    second.set("LIVE_ADDRESS", "127.0.0.1:" + std::to_string(first.port()));

    const Finished finished = run_live(second);

    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_EQ(finished.err, "Error: Address already in use\n");
    // The loser's failed attempt must not have disturbed the instance that holds the port.
    EXPECT_EQ(fetch(Client::curl_http1, first.port(), {"GET", "/api/health", {}}).status, 200);
}

TEST(Startup, ABusyMetricsAddressFailsTheStart) {
    LiveProcess first(service_environment());
    ASSERT_TRUE(first.wait_serving()) << first.errors();
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    // This port is free, so in the second row the clash can come only from the process itself,
    // which is told to use it for both listeners.
    const std::string own = "127.0.0.1:" + std::to_string(free_loopback_port());
    // The first row gives the service any free port and puts only the metrics on a taken one, so
    // the failure belongs to the metrics listener alone.
    const struct {
        const char* name;
        std::string live_address;
        std::string metrics_address;
    } rows[] = {
        {"taken by another process", "127.0.0.1:0", taken},
        {"the service's own address", own, own},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Environment second = service_environment();
        second.set("LIVE_ADDRESS", row.live_address).set("METRICS_ADDRESS", row.metrics_address);

        const Finished finished = run_live(second);

        ASSERT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_code, 1);
        // The message names the metrics listener and its address, unlike the bare "Address already
        // in use" for the service's own address.
        EXPECT_EQ(finished.err, "Error: metrics listener on \"" + row.metrics_address +
                                    "\": Address already in use\n");
    }
    EXPECT_EQ(fetch(Client::curl_http1, first.port(), {"GET", "/api/health", {}}).status, 200);
}

// An upstream that plays an empty session and then stays quiet for an hour:
// the feed client connects once and has nothing to complain about.
replay::Options quiet_upstream() {
    replay::Options options;
    options.check_credentials = false;
    // An hour is far beyond patience, which is 15 seconds, so the frame is not due while a test
    // runs.
    options.recording.frames.push_back({std::chrono::hours(1), "{}"});
    return options;
}

std::string ws_url(const replay::Server& server) {
    return "ws://" + server.base() + "/connect";
}

// The feed client starts before the rest of the settings are read, but runs
// only once the service serves: a start-up that fails after it sends nothing
// upstream.
TEST(Startup, AFailureAfterTheFeedStartedSendsNothingUpstream) {
    // One server takes the attempts of all three runs, so a single look at its records afterwards
    // covers them together.
    replay::Server upstream(quiet_upstream());
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"ORIGIN", "*"},
        {"LIVE_MAX_CONNECTIONS", "0"},
        {"LIVE_ADDRESS", "127.0.0.1:"},
    };
    for (const auto& [name, value] : failures) {
        SCOPED_TRACE(name);
        Environment environment = service_environment();
        // Points the feed at the recording server first and then breaks one setting, so the feed
        // would have somewhere to connect if it ran.
        environment.set("WS_URL", ws_url(upstream)).set(name, value);
        const Finished finished = run_live(environment);
        ASSERT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_code, 1);
        EXPECT_TRUE(finished.err.starts_with("Error: ")) << finished.err;
    }
    // Read after the loop, when each process has ended, so no request from them can still be on
    // its way.
    const replay::Received received = upstream.received();
    EXPECT_TRUE(received.negotiate_heads.empty());
    EXPECT_TRUE(received.upgrade_heads.empty());
    EXPECT_EQ(received.closed_connections, 0U);
}

// True when line is the expected text with a timestamp in place of "{time}".
bool matches(const std::string& line, const std::string& expected) {
    // The expected text must hold the placeholder, since the parts before and after it are cut at
    // this position.
    const std::size_t at = expected.find("{time}");
    const std::size_t time_length = 27;
    const std::string before = expected.substr(0, at);
    // Skips the 6 characters of "{time}".
    const std::string after = expected.substr(at + 6);
    // The size is compared first: it fixes the middle part at 27 characters, keeps the prefix and
    // the suffix from overlapping, and makes the cut below valid.
    return line.size() == before.size() + time_length + after.size() && line.starts_with(before) &&
           line.ends_with(after) && is_timestamp(line.substr(before.size(), time_length));
}

// One setting of the log variables and the output it leads to. An optional without a value leaves
// the variable unset, which the cases keep apart from setting it to an empty string.
struct LogCase {
    std::string name;
    std::optional<std::string> live_log;
    std::optional<std::string> no_color;
    std::string first_line;  // "{time}" stands for the timestamp; empty: no line at all
    std::string errors;      // stderr, whole
};

TEST(Startup, LogsTheStartOnlyWhenTheFilterLetsInfoThrough) {
    const std::string plain =
        R"({time}  INFO live: starting live service addr="127.0.0.1:0")" + build_fields();
    // Builds a field as the coloured layout writes it, with the terminal's codes: 3 for an italic
    // name, 2 for a dim equals sign, and 0 to reset after each. The value stays plain.
    auto coloured_field = [](const std::string& name, std::string_view value) {
        return " \x1b[3m" + name + "\x1b[0m\x1b[2m=\x1b[0m\"" + std::string(value) + "\"";
    };
    // The time and the target are dim and the level is green (32). The level is padded to five
    // characters, so the space before INFO lies inside the colour.
    const std::string coloured =
        "\x1b[2m{time}\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mlive:\x1b[0m starting live service" +
        coloured_field("addr", "127.0.0.1:0") + coloured_field("version", build_info::version()) +
        coloured_field("revision", build_info::revision());
    const std::vector<LogCase> cases = {
        {"filter unset", std::nullopt, "1", "", ""},
        {"filter empty", "", "1", "", ""},
        {"errors only", "error", "1", "", ""},
        {"info", "info", "1", plain, ""},
        {"info for the target", "live=info", "1", plain, ""},
        {"info with a bad directive", "live=info,loud", "1", plain,
         "LIVE_LOG: ignoring invalid directive \"loud\": unknown level \"loud\"\n"},
        {"colours", "info", std::nullopt, coloured, ""},
        {"colours when NO_COLOR is empty", "info", "", coloured, ""},
    };
    // An upstream that answers keeps connection failures out of the log; the unreachable one of
    // service_environment could add lines to the cases that expect none.
    replay::Server upstream(quiet_upstream());
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        Environment environment = service_environment();
        // service_environment sets NO_COLOR, so it has to be removed before a case can run with it
        // unset; otherwise the first colour case would get plain text.
        environment.set("WS_URL", ws_url(upstream)).unset("LIVE_LOG").unset("NO_COLOR");
        if (c.live_log) {
            environment.set("LIVE_LOG", *c.live_log);
        }
        if (c.no_color) {
            environment.set("NO_COLOR", *c.no_color);
        }
        LiveProcess live(environment);
        ASSERT_TRUE(live.wait_serving()) << live.errors();
        const std::string log = live.log();
        // Nothing at all may be logged in these cases, although the service has started and
        // answered a request by now.
        if (c.first_line.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // Only the first line is compared, as others may follow it. Without a newline the
            // whole log is taken.
            const std::string first = log.substr(0, log.find('\n'));
            EXPECT_TRUE(matches(first, c.first_line)) << first;
        }
        // A bad directive is reported here and does not stop the start: the valid one beside it
        // still lets the first line through.
        EXPECT_EQ(live.errors(), c.errors);
    }
}

// The process inherits the affinity mask of the thread that starts it.
class PinnedToOneCore {
  public:
    // Saves the calling thread's mask and narrows it to the lowest core in it. The core is taken
    // from the mask because core 0 may not be allowed here: a mask of cores 2 and 3 gives core 2.
    PinnedToOneCore() {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    // Gives the thread its former cores back when the scope ends, also when an exception ends it.
    ~PinnedToOneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
    // Not copyable, since a copy would restore the mask a second time, at the end of its own
    // scope.
    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;

  private:
    cpu_set_t saved_;
};

TEST(Startup, RunsOneWorkerLoopPerCoreOfItsAffinityMask) {
    replay::Server upstream(quiet_upstream());
    Environment environment = service_environment();
    environment.set("WS_URL", ws_url(upstream)).set("LIVE_LOG", "live=debug");
    // A pointer declared outside the block, so that the process outlives the pinning.
    std::unique_ptr<LiveProcess> live;
    {
        // Pinned only for the launch. The child keeps the mask it inherited after the test's own
        // thread has its cores back.
        PinnedToOneCore pinned;
        live = std::make_unique<LiveProcess>(environment);
    }
    ASSERT_TRUE(live->wait_serving()) << live->errors();
    // The newline after the 1 matters: without it, workers=16 would match as well.
    EXPECT_TRUE(live->wait_for_log(" DEBUG live: worker loops workers=1\n")) << live->log();
}

// LIVE_MAX_MESSAGE_VALUES reaches the parser of the upstream's messages: a
// message of more values is dropped with a WARN line.
TEST(Startup, TheLimitOfValuesPerMessageReachesTheFeed) {
    // Starts from the quiet upstream for its other options; the frames are replaced below.
    replay::Options options = quiet_upstream();
    std::string many = "[0";
    // The text starts with one zero and the loop adds 29, so the array holds 30 values, more than
    // the limit of 20 set below.
    for (int i = 1; i < 30; ++i) {
        many += ",0";
    }
    const std::string large = R"({"M":[{"A":["LapCount",{"Many":)" + many + "]}]}]}";
    // The large message comes first and a small one follows at once; the last frame then keeps the
    // session quiet for an hour.
    options.recording.frames = {
        {std::chrono::milliseconds(0), large},
        {std::chrono::milliseconds(0), R"({"M":[{"A":["LapCount",{"CurrentLap":2}]}]})"},
        {std::chrono::hours(1), "{}"}};
    replay::Server upstream(options);
    Environment environment = service_environment();
    environment.set("WS_URL", ws_url(upstream))
        .set("LIVE_MAX_MESSAGE_VALUES", "20")
        .set("LIVE_LOG", "client::message=warn");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    // The limit in the line shows that the setting arrived, and the size in bytes, computed from
    // the text sent, shows that it was the large message that was dropped.
    EXPECT_TRUE(
        live.wait_for_log(" WARN client::message: message dropped: too many values "
                          "limit=20 bytes=" +
                          std::to_string(large.size()) + "\n"))
        << live.log();
}

// A log reader that goes away (`live | head -c 100`): the lines that cannot
// be written are dropped and the service goes on.
TEST(Startup, ALogPipeWhoseReaderLeftDoesNotEndTheService) {
    replay::Server upstream(quiet_upstream());
    TempDir pipe_folder;
    const std::filesystem::path pipe = pipe_folder.path() / "log";
    // Only the owner can read and write the pipe; a failure here stops the test before the service
    // starts with a path that does not exist.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Open before the service opens its end, so that its open does not wait.
    int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Environment environment = service_environment();
    environment.set("WS_URL", ws_url(upstream)).set("LIVE_LOG", "info");
    // The pipe takes the place of the usual output file. The reader is closed only after the
    // service answers, so start-up itself runs with a reader in place.
    LiveProcess live(environment, std::nullopt, pipe);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    ::close(reader);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, or
    // fails with EPIPE where the signal is ignored. Five rounds of two requests bring the service
    // to such a write repeatedly, not just once.
    for (int i = 0; i < 5; ++i) {
        // Each logs a line: one at INFO, one at ERROR (no driver list yet).
        fetch(Client::curl_http1, live.port(), {"HEAD", "/api/sse", {}});
        fetch(Client::curl_http1, live.port(), {"GET", "/api/drivers", {}});
    }
    // Asked last, after the failed writes, to show that the service still answers.
    EXPECT_EQ(fetch(Client::curl_http1, live.port(), {"GET", "/api/health", {}}).status, 200);
}

// Without descriptors to spare, the event loops cannot be built: the three
// standard streams and two more (the dynamic loader needs them for a moment).
TEST(Startup, ARuntimeThatCannotBeBuiltIsOneErrorLineAndStatusOne) {
#ifdef LIVE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own";
#endif
    // run_live cannot be used, because the program to start is prlimit; the directory with its
    // empty .env is therefore made here in the same way.
    TempDir directory;
    write_file(directory.path() / ".env", "");
    // prlimit sets the limit and then runs the executable under it. 5:5 lowers the soft and the
    // hard limit together, which leaves descriptors 0 to 4 and keeps an ordinary process from
    // raising the soft limit again.
    const Finished finished = run_program({"/usr/bin/prlimit", "--nofile=5:5", LIVE_EXECUTABLE},
                                          service_environment(), patience, directory.path());
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 1);
    // Only the start of the line is fixed, as the system's reason follows it; the count below
    // makes sure that it is the only line.
    EXPECT_TRUE(finished.err.starts_with("Failed building the Runtime: ")) << finished.err;
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
    // LIVE_LOG is not set by service_environment, so the error is the only output expected.
    EXPECT_EQ(finished.out, "");
}

// A worker thread that cannot be started (here its stack, as large as the
// stack limit of a terabyte, cannot be mapped) fails the start-up the same way.
TEST(Startup, AWorkerThreadThatCannotBeStartedIsOneErrorLineAndStatusOne) {
    TempDir directory;
    write_file(directory.path() / ".env", "");
    // 1099511627776 is 2 to the power of 40, one tebibyte. glibc takes the soft stack limit as the
    // default stack size of new threads, so the setting reaches the workers although the main
    // thread starts normally.
    const Finished finished =
        run_program({"/usr/bin/prlimit", "--stack=1099511627776", LIVE_EXECUTABLE},
                    service_environment(), patience, directory.path());
    ASSERT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 1);
    // This is the text of EAGAIN, the error that pthread_create returns when it lacks the
    // resources for a thread, its stack included.
    EXPECT_EQ(finished.err, "Failed building the Runtime: Resource temporarily unavailable\n");
    EXPECT_EQ(finished.out, "");
}

// One source for ORIGIN, with an origin that must then be allowed and one that must be refused.
struct DotenvCase {
    std::string name;
    std::optional<std::string> origin;  // in the environment; nullopt: unset
    std::string allowed;
    std::string refused;
};

TEST(Startup, DotenvInAParentFillsInWhatTheEnvironmentLacks) {
    // The file is the same in both cases. The allowed and refused origins swap places, so a
    // service that accepted both, or always preferred the file, would fail.
    const std::vector<DotenvCase> cases = {
        {"from the file", std::nullopt, "http://file.test", "http://env.test"},
        {"environment first", "http://env.test", "http://env.test", "http://file.test"},
    };
    for (const DotenvCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        write_file(root.path() / ".env",
                   "# settings for this machine\n"
                   "ORIGIN=http://file.test\n"
                   "export LIVE_LOG=info\n");
        // Two levels below the .env file, so it is found only by searching upwards through more
        // than one parent.
        const auto working_directory = root.path() / "a" / "b";
        std::filesystem::create_directories(working_directory);
        Environment environment = service_environment();
        // Values of the environment win over the file, so ORIGIN, which service_environment sets,
        // must go before the file's value can count.
        environment.unset("ORIGIN").unset("LIVE_LOG");
        if (c.origin) {
            environment.set("ORIGIN", *c.origin);
        }

        // Passing a directory keeps LiveProcess from making its own with an empty .env, which
        // would hide the file in the parent.
        LiveProcess live(environment, working_directory);
        ASSERT_TRUE(live.wait_serving()) << live.errors();

        // With LIVE_LOG unset nothing would be logged, so this line shows in both cases that the
        // file was read, including its entry with the "export" prefix.
        EXPECT_TRUE(live.wait_for_log("starting live service")) << live.log();
        const Reply allowed =
            fetch(Client::curl_http1, live.port(), {"GET", "/api/health", {{"origin", c.allowed}}});
        EXPECT_EQ(allowed.header("access-control-allow-origin"), c.allowed);
        const Reply refused =
            fetch(Client::curl_http1, live.port(), {"GET", "/api/health", {{"origin", c.refused}}});
        // A refused origin still gets its answer. Browsers enforce the rule by the missing header,
        // so the refusal shows in the header and not in the status.
        EXPECT_EQ(refused.status, 200);
        EXPECT_EQ(refused.count("access-control-allow-origin"), 0u);
    }
}

}  // namespace
}  // namespace e2e
