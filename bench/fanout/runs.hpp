// One measured run: a server under test, its upstream and its clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client_pool.hpp"
#include "feed.hpp"
#include "options.hpp"

namespace fanout {

// Steady streaming: N clients connected, then a window of the feed.
struct StreamRun {
    std::size_t clients = 0;
    Variant variant = Variant::plain;
    std::string server;
    std::uint64_t delivered = 0;  // updates received inside the window, all clients
    std::uint64_t lost = 0;
    std::uint64_t out_of_order = 0;
    double cpu_us_per_event = 0;  // server CPU in the window / delivered
    double p50_ms = 0;
    double p99_ms = 0;
    double first_p50_ms = 0;        // first delivery of each frame to any client
    double read_delay_p99_ms = 0;   // the driver's own delay in reading
    double window_s = 0;            // from the window's start until every client had its end
    double server_cores = 0;        // server CPU in the window / window_s
    double rss_kib_per_client = 0;  // (RSS with all connected - RSS before) / N
    double rss_end_kib = 0;
    double bytes_per_event = 0;       // read by the clients in the window / delivered
    std::uint64_t window_frames = 0;  // frames the upstream played in the window
    // Bytes read in the window and clients, by the clients' group (their
    // topic selection).
    std::vector<std::uint64_t> group_bytes;
    std::vector<std::size_t> group_clients;
    double connect_cpu_ms_per_client = 0;
    double driver_us_per_event = 0;  // the load driver's own CPU in the window
    // nchan only: the driver's publisher thread (parse, merge, render, POST)
    // in the window, per frame.
    double publisher_us_per_frame = 0;
    std::uint64_t resyncs = 0;
    std::size_t failed = 0;
    std::string load;            // load average at the start and the end
    std::string note;            // what went wrong, if anything
    std::string not_applicable;  // why this server was not run in this variant
};

// What a streaming run's clients ask for, beyond the whole feed.
struct StreamSetup {
    std::vector<ClientPlan> clients;  // the first ones' plans; the rest ask for the whole feed
    std::map<std::string, std::string> environment;  // for the relay
    std::string label;                               // added to the server log's name
};

[[nodiscard]] StreamRun run_stream(const Options& options, const Feed& feed,
                                   const std::string& server, std::size_t clients, Variant variant,
                                   const StreamSetup& setup = {});

// Bytes per client and minute of the feed (window_frames at the rate) of a
// group's clients, or of every client with no group; 0 without figures.
[[nodiscard]] double bytes_per_client_minute(const StreamRun& run, double rate);
[[nodiscard]] double group_bytes_per_client_minute(const StreamRun& run, std::size_t group,
                                                   double rate);

// The reconnect storm: every gzip client connects at once to a large state.
struct StormRun {
    std::string server;
    std::size_t clients = 0;
    double cpu_ms = 0;  // server CPU until every client had its first "initial"
    // Server CPU for as many connections at once that each ask for
    // /api/health and close: accepting, parsing and answering a request,
    // what the storm costs besides its "initial" events.
    double requests_cpu_ms = 0;
    double wall_s = 0;
    double first_ms_p50 = 0;  // time from connecting to the first "initial"
    double first_ms_p99 = 0;
    double rss_kib_per_client = 0;
    std::uint64_t resyncs = 0;
    std::size_t failed = 0;
    std::string load;
    std::string note;
};

[[nodiscard]] StormRun run_storm(const Options& options, const Feed& feed,
                                 const std::string& server, std::size_t clients);

}  // namespace fanout
