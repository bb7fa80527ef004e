#include "nats_server.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace live::e2e {

using namespace std::chrono_literals;

namespace {

constexpr auto start_patience = 10s;

}  // namespace

NatsServer::NatsServer() {
    launch("-1");  // any free port, written to the ports file
}

NatsServer::~NatsServer() = default;

void NatsServer::launch(const std::string& port) {
    const std::filesystem::path ports = directory_.path() / "ports";
    std::filesystem::remove_all(ports);
    std::filesystem::create_directories(ports);
    test::Child::Launch launch;
    // The server dies with the test (setpriv execs it, so the pid is the
    // server's): a test that crashes leaves no server behind. Launched from
    // the test's main thread, which lives as long as the process.
    launch.argv = {"/usr/bin/setpriv",
                   "--pdeathsig",
                   "KILL",
                   "--",
                   "/usr/sbin/nats-server",
                   "--jetstream",
                   "--store_dir",
                   (directory_.path() / "store").string(),
                   "--addr",
                   "127.0.0.1",
                   "--port",
                   port,
                   "--ports_file_dir",
                   ports.string()};
    launch.environment = test::Environment();
    launch.out_file = directory_.path() / "server.log";
    launch.stop_grace = 5000ms;
    child_ = std::make_unique<test::Child>(launch);
    const auto deadline = std::chrono::steady_clock::now() + start_patience;
    const std::regex client(R"re("nats":\["nats://[^:"]+:(\d+)")re");
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator(ports)) {
            std::smatch found;
            const std::string text = test::read_file(entry.path());
            if (std::regex_search(text, found, client)) {
                port_ = static_cast<std::uint16_t>(std::stoul(found[1].str()));
                return;
            }
        }
        if (!child_->running()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("nats-server did not start: " + child_->out());
}

std::string NatsServer::url() const {
    return "nats://127.0.0.1:" + std::to_string(port_);
}

void NatsServer::stop() {
    if (child_ && child_->running()) {
        ::kill(child_->pid(), SIGTERM);
        child_->wait_exit(10000ms);
    }
    child_.reset();
}

void NatsServer::start() {
    stop();
    launch(std::to_string(port_));
}

}  // namespace live::e2e
