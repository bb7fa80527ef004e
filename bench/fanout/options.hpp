// The load benchmark's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fanout {

// How the clients ask for the event stream: HTTP/1.1 without or with gzip, or
// cleartext HTTP/2 (prior knowledge) without compression.
enum class Variant : std::uint8_t { plain, gzip, h2 };

[[nodiscard]] const char* variant_name(Variant variant) noexcept;

struct Options {
    std::vector<std::size_t> clients{100};
    std::vector<Variant> variants{Variant::plain, Variant::gzip};
    std::vector<std::string> servers{"live", "floor", "nchan"};
    double rate = 20;                  // frames a second
    double seconds = 20;               // length of each measured window
    std::size_t batch = 200;           // connections opened but not yet streaming, at most
    std::size_t storm_clients = 1000;  // 0: no reconnect storm
    std::size_t storm_state_kib = 500;
    bool storm_feed = false;  // keep the feed running during the storm
    std::uint64_t seed = 7;
    double session_seconds = 60;  // length of the generated session
    std::string recording;        // a recording file instead of a generated session
    bool streaming = true;        // the streaming rows of every server
    // Topic selection: for each count K, live's clients spread over K
    // selections, beside the same clients on the whole feed.
    std::vector<std::size_t> topic_sets;
    // Clients that leave and come back after resume_gap seconds, with ids
    // and without; 0: none.
    std::size_t resume_storm = 0;
    double resume_gap = 5;
    // Clients connected while the upstream drops and the relay reconnects,
    // with ids and without; 0: none.
    std::size_t reconnect = 0;
    // The topics parameter of the resume storm's and the reconnect's clients;
    // empty: the whole feed.
    std::string select;
    std::string live;    // the executables under test
    std::string live_b;  // another build of the relay, server "live-b"
    std::string floor;
    std::string nginx;  // nginx, and the nchan module it loads
    std::string nchan_module;
    std::string logs;     // where the servers' output goes
    std::string plot;     // where the data file and the picture go; empty: none
    std::string gnuplot;  // empty when there is none on PATH
    std::string command_line;
};

// The options, or nothing after printing the usage or an error.
[[nodiscard]] std::optional<Options> parse_options(int argc, char** argv);

}  // namespace fanout
