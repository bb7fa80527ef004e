/*
 * Starts the live executable as a child process and watches it from outside until it is ready. The
 * constructor prepares a directory and a launch and starts the child; wait_serving then finds the
 * port through the process id and confirms it with a health request, while wait_for_log rereads
 * the captured output. run_live covers a program that is expected to end by itself. These waits
 * are limited by patience.
 */
#include "live_process.hpp"

#include <thread>

#include "http_clients.hpp"
#include "test_support/proc_stats.hpp"

#ifndef LIVE_EXECUTABLE
#error "LIVE_EXECUTABLE must name the live executable"
#endif

namespace e2e {

using Clock = std::chrono::steady_clock;

Environment service_environment() {
    Environment environment;
    environment.set("LIVE_ADDRESS", "127.0.0.1:0")
        .set("ORIGIN", "http://app.test")
        .set("WS_URL", std::string(unreachable_upstream))
        .set("NO_COLOR", "1")
        .inherit_sanitizer_options();
    return environment;
}

LiveProcess::LiveProcess(const Environment& environment,
                         std::optional<std::filesystem::path> working_directory,
                         std::filesystem::path out_file)
    : files_(std::make_unique<TempDir>()) {
    if (!working_directory) {
        working_directory = files_->path() / "cwd";
        std::filesystem::create_directory(*working_directory);
        write_file(*working_directory / ".env", "");
    }
    Child::Launch launch;
    launch.argv = {LIVE_EXECUTABLE};
    launch.environment = environment;
    launch.working_directory = *working_directory;
    launch.out_file = out_file.empty() ? files_->path() / "stdout" : std::move(out_file);
    launch.err_file = files_->path() / "stderr";
    child_ = std::make_unique<Child>(launch);
}

bool LiveProcess::wait_serving() {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline && child_->running()) {
        // Port 0 means not known yet, so the lookup repeats in each round; a port set by
        // wait_serving_on skips it.
        if (port_ == 0) {
            port_ = live::test::listening_port(child_->pid()).value_or(0);
        }
        if (port_ != 0 &&
            fetch(Client::curl_http1, port_, {"GET", "/api/health", {}}).status == 200) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool LiveProcess::wait_for_log(const std::string& text) const {
    const auto deadline = Clock::now() + patience;
    while (log().find(text) == std::string::npos) {
        // The clock is read only after a failed search, so a text that is already there is found
        // even with no time left.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Finished run_live(const Environment& environment) {
    TempDir directory;
    write_file(directory.path() / ".env", "");
    return live::test::run_program({LIVE_EXECUTABLE}, environment, patience, directory.path());
}

}  // namespace e2e
