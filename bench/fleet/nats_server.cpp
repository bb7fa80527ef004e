/*
 * Starts a nats-server child process and learns its port, so that url() has an address to give
 * once the constructor returns. The child gets its own store and ports directories under
 * directory_; the constructor then polls the ports directory, fills port_ from what it finds there
 * and returns.
 */
#include "nats_server.hpp"

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fleetbench {

using namespace std::chrono_literals;

NatsServer::NatsServer(const std::string& program, const std::string& log_path) {
    const std::filesystem::path ports = directory_.path() / "ports";
    std::filesystem::create_directories(ports);
    live::test::Child::Launch launch;
    launch.argv = {program,
                   "--jetstream",
                   "--store_dir",
                   (directory_.path() / "store").string(),
                   "--addr",
                   "127.0.0.1",
                   "--port",
                   "-1",
                   "--ports_file_dir",
                   ports.string()};
    launch.environment = live::test::Environment();
    launch.out_file = log_path;
    launch.stop_grace = 5000ms;
    child_ = std::make_unique<live::test::Child>(launch);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::regex client(R"re("nats":\["nats://[^:"]+:(\d+)")re");
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
        for (const auto& entry : std::filesystem::directory_iterator(ports)) {
            std::smatch found;
            const std::string text = live::test::read_file(entry.path());
            if (std::regex_search(text, found, client)) {
                port_ = static_cast<std::uint16_t>(std::stoul(found[1].str()));
                return;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    // The throw destroys child_ and then directory_, though ~NatsServer does not run for an object
    // whose constructor failed.
    throw std::runtime_error("nats-server did not start; its log: " + log_path);
}

// The child stops (SIGTERM, then SIGKILL after the grace) before the store
// directory goes: members are destroyed in reverse order.
NatsServer::~NatsServer() = default;

}  // namespace fleetbench
