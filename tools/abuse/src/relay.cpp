#include "relay.hpp"

#include <unistd.h>

#include <thread>

#include "launcher.hpp"
#include "replay/generate.hpp"
#include "test_support/loopback_socket.hpp"
#include "wire.hpp"

namespace abuse {

namespace {

using namespace std::chrono_literals;

replay::Options upstream_options(double speed) {
    replay::GenerateOptions generate;
    generate.seed = 7;
    generate.duration = std::chrono::seconds(180);
    replay::Options options;
    options.recording = replay::generate_session(generate);
    options.speed = speed;
    options.loop = true;
    options.check_credentials = false;
    return options;
}

}  // namespace

Relay::Relay(const RelaySettings& settings)
    : upstream_(upstream_options(settings.speed)),
      port_(live::test::free_loopback_port()),
      metrics_port_(live::test::free_loopback_port()),
      child_(launch(settings, upstream_, directory_, port_, metrics_port_)) {}

live::test::Child::Launch Relay::launch(const RelaySettings& settings,
                                        const replay::Server& upstream,
                                        const live::test::TempDir& directory, std::uint16_t port,
                                        std::uint16_t metrics_port) {
    live::test::Child::Launch launch;
    launch.argv = launcher_command(::getpid(), settings.nofile, settings.live);
    launch.environment.set("WS_URL", "ws://" + upstream.base() + "/connect")
        .set("ORIGIN", "http://localhost")
        .set("LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port))
        .set("METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port))
        .set("NO_COLOR", "1");
    if (!settings.log.empty()) {
        launch.environment.set("LIVE_LOG", settings.log);
    }
    for (const auto& [name, value] : settings.environment) {
        launch.environment.set(name, value);
    }
    launch.working_directory = directory.path();
    launch.out_file = std::filesystem::absolute(settings.log_file);
    launch.stop_grace = 5s;
    return launch;
}

bool Relay::wait_ready(std::chrono::seconds limit, const std::function<bool()>& go_on) {
    const auto until = Clock::now() + limit;
    const std::string request = get_request("/api/drivers");
    while (Clock::now() < until && running() && go_on()) {
        const Exchange e = exchange(port_, "127.0.0.1", request, 1s);
        if (e.statuses == std::vector<int>{200}) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace abuse
