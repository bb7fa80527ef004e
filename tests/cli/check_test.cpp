// `live --check` run as the operator runs it: good and bad environments and
// .env files, what it prints, its exit status, that it starts nothing, and
// that a start fails with the first problem it names.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_info/build_info.hpp"
#include "replay/server.hpp"
#include "test_support/process.hpp"

namespace {

using namespace std::chrono_literals;
using live::test::Environment;
using live::test::Finished;
using live::test::run_program;
using live::test::TempDir;
using live::test::write_file;

constexpr auto patience = 15s;

// A label longer than 63 bytes cannot go into a DNS query: the lookup fails
// on this machine without sending anything.
const std::string unresolvable = std::string(70, 'a') + ".test:4000";

// What a start needs and nothing more: a loopback address, an origin, an
// upstream where nothing listens.
Environment good_environment() {
    Environment environment;
    environment.set("LIVE_ADDRESS", "127.0.0.1:0")
        .set("ORIGIN", "http://app.test")
        .set("WS_URL", "ws://127.0.0.1:1/signalr/connect")
        .inherit_sanitizer_options();
    return environment;
}

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

Environment changed(Environment environment, const Changes& changes) {
    for (const auto& [name, value] : changes) {
        if (value) {
            environment.set(name, *value);
        } else {
            environment.unset(name);
        }
    }
    return environment;
}

// Runs live with arguments in a fresh directory holding dotenv as its .env.
Finished run_live(const std::vector<std::string>& arguments, const Environment& environment,
                  const std::string& dotenv = "") {
    TempDir directory;
    write_file(directory.path() / ".env", dotenv);
    std::vector<std::string> argv = {LIVE_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, environment, patience, directory.path());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The line of the listing for a variable, without its leading blanks and
// the column's padding: "ORIGIN \"http://app.test\"".
std::optional<std::string> listed(const std::string& out, const std::string& variable) {
    for (const std::string& line : lines_of(out)) {
        if (line.starts_with("  " + variable + " ")) {
            const std::size_t value = line.find_first_not_of(' ', variable.size() + 2);
            return variable + " " + line.substr(value);
        }
    }
    return std::nullopt;
}

// The connections a child of this process may have: it raises its soft
// descriptor limit to the hard one and keeps 64 for itself.
std::uint64_t most_connections() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return (limit.rlim_max == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_max) - 64;
}

struct CheckCase {
    std::string name;
    Changes changes;
    std::string dotenv;
    int exit_code;
    std::vector<std::string> listing;  // lines of the listing, as listed() gives them
    std::vector<std::string> err;      // standard error, whole, line by line
};

TEST(Check, ShowsTheConfigurationAndEveryProblem) {
    const std::string valid = "live --check: the configuration is valid";
    const std::vector<CheckCase> cases = {
        {"valid",
         {},
         "",
         0,
         {"LIVE_ADDRESS \"127.0.0.1:0\"", "ORIGIN \"http://app.test\"",
          "LIVE_WRITE_TIMEOUT 60 s (default)",
          std::string("METRICS_ADDRESS off: no metrics listener, nothing counted (default)"),
          "LIVE_LOG ERROR lines only (default)", "LIVE_LOG_FORMAT text (default)",
          "LIVE_MAX_CONNECTIONS_PER_ADDRESS no limit (default)",
          "WS_URL \"ws://127.0.0.1:1/signalr/connect\", used as it is, without a negotiation"},
         {}},
        {"every setting set",
         {{"LIVE_LOG_FORMAT", "json"},
          {"LIVE_LOG", "info,client=debug"},
          {"NO_COLOR", "1"},
          {"METRICS_ADDRESS", "127.0.0.1:0"},
          {"LIVE_WRITE_TIMEOUT", "5"},
          {"LIVE_MAX_CONNECTIONS", "100"},
          {"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "10"},
          {"ORIGIN", "http://a.test;https://b.test"}},
         "",
         0,
         {"LIVE_LOG_FORMAT json", "LIVE_LOG \"info,client=debug\"", "NO_COLOR colours off",
          "METRICS_ADDRESS \"127.0.0.1:0\", /metrics", "LIVE_WRITE_TIMEOUT 5 s",
          "LIVE_MAX_CONNECTIONS_PER_ADDRESS 10", "ORIGIN \"http://a.test\", \"https://b.test\""},
         {}},
        {"filled in from .env, the environment first",
         {{"ORIGIN", std::nullopt}, {"LIVE_WRITE_TIMEOUT", "7"}},
         "# this machine\nORIGIN=http://file.test\nexport LIVE_WRITE_TIMEOUT=8\n",
         0,
         {"ORIGIN \"http://file.test\" (from .env)", "LIVE_WRITE_TIMEOUT 7 s"},
         {}},
        {"every problem, in the order the start meets them",
         {{"LIVE_LOG_FORMAT", "xml"},
          {"METRICS_ADDRESS", "127.0.0.1"},
          {"ORIGIN", std::nullopt},
          {"LIVE_WRITE_TIMEOUT", "0"},
          {"LIVE_MAX_CONNECTIONS", "lots"},
          {"LIVE_ADDRESS", "127.0.0.1:http"}},
         "",
         1,
         {"LIVE_LOG_FORMAT \"xml\" (invalid)", "ORIGIN unset (invalid)",
          "LIVE_ADDRESS \"127.0.0.1:http\" (invalid)"},
         {std::string("error: LIVE_LOG_FORMAT=\"xml\": LIVE_LOG_FORMAT must be \"text\" or "
                      "\"json\", not \"xml\""),
          std::string("error: METRICS_ADDRESS=\"127.0.0.1\": METRICS_ADDRESS must be host:port (an "
                      "IPv6 host in brackets) with a port from 0 to 65535, not \"127.0.0.1\""),
          "error: ORIGIN (unset): environment variable not found",
          std::string("error: LIVE_WRITE_TIMEOUT=\"0\": LIVE_WRITE_TIMEOUT must be a whole "
                      "number of seconds from 1 to 86400, not \"0\""),
          "error: LIVE_MAX_CONNECTIONS=\"lots\": LIVE_MAX_CONNECTIONS must be a whole number of "
          "connections from 1 to " +
              std::to_string(most_connections()) + ", not \"lots\"",
          "error: LIVE_ADDRESS=\"127.0.0.1:http\": invalid socket address",
          "live --check: 6 problems: live would not start"}},
        {"warnings only",
         {{"ORIGIN", "http://app.test/"}, {"LIVE_LOG", "info,loud"}, {"WS_URL", "timing.test"}},
         "",
         0,
         {},
         {"warning: LIVE_LOG=\"info,loud\": ignoring invalid directive \"loud\": unknown level "
          "\"loud\"",
          "warning: WS_URL=\"timing.test\": ignored, not an absolute URL such as wss://host/path: "
          "the built-in upstream is negotiated with instead",
          "warning: WS_URL=\"timing.test\": the built-in upstream \"upstream.invalid/signalr\" of "
          "this build reaches nothing: set WS_URL, or build with LIVE_UPSTREAM_BASE",
          "warning: ORIGIN=\"http://app.test/\": entry 1 \"http://app.test/\" matches no browser: "
          "an origin is scheme://host[:port] in lower case, without blanks, a path or a final "
          "\"/\""}},
        {"an upstream URL the client cannot use",
         {{"WS_URL", "https://timing.test/signalr/connect"}},
         "",
         1,
         {"WS_URL \"https://timing.test/signalr/connect\" (unusable)"},
         {"error: WS_URL=\"https://timing.test/signalr/connect\": every connection attempt would "
          "fail: the upstream URL must be a ws:// or wss:// URL, not https:",
          "live --check: 1 problem: live would start, but not work"}},
        {"addresses that do not resolve",
         {{"LIVE_ADDRESS", unresolvable}, {"METRICS_ADDRESS", unresolvable}},
         "",
         1,
         {},
         {"error: LIVE_ADDRESS=\"" + unresolvable + "\": could not resolve to any address",
          "error: METRICS_ADDRESS=\"" + unresolvable + "\": metrics listener on \"" + unresolvable +
              "\": could not resolve to any address",
          "live --check: 2 problems: live would not start"}},
        {"the metrics listener on the service's own address",
         {{"LIVE_ADDRESS", "0.0.0.0:4999"}, {"METRICS_ADDRESS", "127.0.0.1:4999"}},
         "",
         1,
         {},
         {"error: METRICS_ADDRESS=\"127.0.0.1:4999\": metrics listener on \"127.0.0.1:4999\": the "
          "service listens there itself (LIVE_ADDRESS): Address already in use",
          "live --check: 1 problem: live would not start"}},
        {"two free ports are no clash",
         {{"LIVE_ADDRESS", "127.0.0.1:0"}, {"METRICS_ADDRESS", "127.0.0.1:0"}},
         "",
         0,
         {},
         {}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished finished =
            run_live({"--check"}, changed(good_environment(), c.changes), c.dotenv);
        ASSERT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_code, c.exit_code) << finished.out << finished.err;
        const std::vector<std::string> out = lines_of(finished.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(),
                  "live " + build_info::describe() + ": the configuration a start would use");
        if (c.exit_code == 0) {
            EXPECT_EQ(out.back(), valid);
        }
        for (const std::string& expected : c.listing) {
            const std::string variable = expected.substr(0, expected.find(' '));
            EXPECT_EQ(listed(finished.out, variable), expected) << finished.out;
        }
        EXPECT_EQ(lines_of(finished.err), c.err) << finished.err;
    }
}

TEST(Check, NamesTheEnvFileAndWhatItSets) {
    const Finished finished =
        run_live({"--check"}, changed(good_environment(), {{"LIVE_LOG", std::nullopt}}),
                 "LIVE_LOG=info\nORIGIN=http://ignored.test\n");
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    const std::optional<std::string> dotenv = listed(finished.out, ".env");
    ASSERT_TRUE(dotenv) << finished.out;
    EXPECT_TRUE(dotenv->ends_with("/.env\", which sets LIVE_LOG")) << *dotenv;
    EXPECT_EQ(listed(finished.out, "LIVE_LOG"), "LIVE_LOG \"info\" (from .env)");
}

TEST(Check, ShowsNoSecret) {
    const Finished finished = run_live(
        {"--check"},
        changed(good_environment(),
                {{"WS_URL", "wss://user:hunter2@timing.test/signalr/connect?token=hunter2"},
                 {"https_proxy", "http://proxy:hunter2@proxy.test:3128"}}));
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.out.find("hunter2"), std::string::npos) << finished.out;
    EXPECT_EQ(finished.err.find("hunter2"), std::string::npos) << finished.err;
    EXPECT_EQ(
        listed(finished.out, "WS_URL"),
        "WS_URL \"wss://********@timing.test/signalr/connect?token=********\", used as it is, "
        "without a negotiation");
    EXPECT_EQ(listed(finished.out, "HTTPS_PROXY"),
              "HTTPS_PROXY \"http://********@proxy.test:3128\" (the negotiate request)");
}

// A listening socket on 127.0.0.1 that the test holds.
class HeldPort {
  public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The check binds nothing (ports that are taken pass; a start on them fails)
// and contacts no upstream.
TEST(Check, BindsAndConnectsNothing) {
    replay::Options quiet;
    quiet.check_credentials = false;
    replay::Server upstream(quiet);
    const HeldPort service;
    const HeldPort metrics;
    const Environment environment =
        changed(good_environment(), {{"LIVE_ADDRESS", service.address()},
                                     {"METRICS_ADDRESS", metrics.address()},
                                     {"WS_URL", "ws://" + upstream.base() + "/connect"}});

    const Finished checked = run_live({"--check"}, environment);
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    const Finished started = run_live({}, environment);
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_EQ(started.err, "Error: Address already in use\n");

    const replay::Received received = upstream.received();
    EXPECT_TRUE(received.negotiate_heads.empty());
    EXPECT_TRUE(received.upgrade_heads.empty());
    EXPECT_EQ(received.closed_connections, 0u);
}

// The start and the check read the settings through the same function: a
// start fails with the first problem that the check names as failing it.
TEST(Check, AStartFailsWithTheFirstProblemTheCheckNames) {
    const std::vector<Changes> environments = {
        {{"ORIGIN", std::nullopt}},
        {{"ORIGIN", "http://a\xff.test"}},
        {{"ORIGIN", "*"}, {"LIVE_ADDRESS", ""}},
        {{"LIVE_LOG_FORMAT", "yaml"}, {"ORIGIN", std::nullopt}},
        {{"METRICS_ADDRESS", "[::1]"}, {"LIVE_WRITE_TIMEOUT", "x"}},
        {{"LIVE_MAX_CONNECTIONS_PER_ADDRESS", "0"}, {"LIVE_ADDRESS", "localhost"}},
        {{"WS_URL", "http://timing.test/"}, {"LIVE_MAX_CONNECTIONS", "-5"}},
        {{"LIVE_ADDRESS", unresolvable}},
        {{"METRICS_ADDRESS", unresolvable}},
    };
    for (const Changes& changes : environments) {
        const Environment environment = changed(good_environment(), changes);
        SCOPED_TRACE(changes.front().first);
        const Finished started = run_live({}, environment);
        const Finished checked = run_live({"--check"}, environment);
        ASSERT_EQ(started.exit_code, 1) << started.err;
        ASSERT_EQ(checked.exit_code, 1) << checked.err;
        const std::string start_error = started.err.substr(0, started.err.find('\n'));
        ASSERT_TRUE(start_error.starts_with("Error: ")) << started.err;
        const std::string reason = start_error.substr(7);
        std::optional<std::string> first;
        for (const std::string& line : lines_of(checked.err)) {
            // WS_URL's problem does not stop a start.
            if (line.starts_with("error: ") && !line.starts_with("error: WS_URL=")) {
                first = line;
                break;
            }
        }
        ASSERT_TRUE(first) << checked.err;
        EXPECT_TRUE(first->ends_with(": " + reason)) << *first << "\n" << started.err;
    }
}

}  // namespace
