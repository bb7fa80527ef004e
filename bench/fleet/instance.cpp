/*
 * Starts a relay process on a loopback port, probes it over that port and tallies what its log
 * says. The constructor chooses the port and passes it to the child through the environment, and
 * both probes connect to it anew on each call. They turn a runtime_error into false, so a caller
 * can poll them while the relay is still starting. The log scan needs only a path and so also
 * works once the process is gone.
 */
#include "instance.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "process.hpp"
#include "test_support/loopback_socket.hpp"

namespace fleetbench {

namespace {

// Bounds the lines kept as text; the counts go on past it.
constexpr std::size_t kept_lines = 8;

bool contains(const std::string& line, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (line.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

Instance::Instance(const std::string& program, std::map<std::string, std::string> environment,
                   std::string log_path)
    : port_(live::test::free_loopback_port()), log_(std::move(log_path)) {
    // Set before the child starts, replacing any address the caller gave. The map is a copy, so
    // instances built from the same one do not share a port.
    environment["LIVE_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
    child_ = fanout::start_server({program}, environment, log_);
}

bool Instance::accepting() const {
    try {
        live::test::LoopbackSocket socket(port_);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool Instance::has_state() const {
    try {
        live::test::LoopbackSocket socket(port_);
        // "Connection: close" makes the server end the connection after its answer, which is what
        // the wait below relies on; it gives up after 2 s.
        if (!socket.send(
                "GET /api/drivers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
            return false;
        }
        std::string answer;
        return socket.wait_closed(std::chrono::milliseconds(2000), &answer) &&
               answer.starts_with("HTTP/1.1 200");
    } catch (const std::runtime_error&) {
        return false;
    }
}

LogFindings scan_log(const std::string& path) {
    LogFindings findings;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const bool error = contains(line, {" ERROR ", "[ERR]", "[FTL]"});
        // A line matching both lists counts once, as an error.
        const bool warning = !error && contains(line, {" WARN ", "[WRN]"});
        findings.errors += error ? 1 : 0;
        findings.warnings += warning ? 1 : 0;
        if ((error || warning) && findings.first_lines.size() < kept_lines) {
            findings.first_lines.push_back(line);
        }
        // The longer phrase goes first: "this instance holds the upstream connection no longer"
        // contains the other one too and would otherwise count as a lease taken.
        if (line.find("holds the upstream connection no longer") != std::string::npos) {
            ++findings.lease_lost;
        } else if (line.find("this instance holds the upstream connection") != std::string::npos) {
            ++findings.lease_taken;
        }
    }
    return findings;
}

}  // namespace fleetbench
