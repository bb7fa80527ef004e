/*
 * Measures a server under load in two ways: run_stream for steady streaming, run_storm for a mass
 * connect. Both start a Stage, which blocks until the server has subscribed, then read the child's
 * CPU time and memory before and after a phase and report the differences. Pausing the upstream is
 * what separates the phases, so the order of pause, wait and reading decides what a figure
 * includes. Trouble goes into the result's note, and an early return leaves the later figures at
 * zero. The two per-minute functions work on a finished StreamRun alone.
 */
#include "runs.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "client_pool.hpp"
#include "clock.hpp"
#include "process.hpp"
#include "stage.hpp"
#include "test_support/loopback_socket.hpp"
#include "upstream.hpp"

namespace fanout {

using namespace std::chrono_literals;

namespace {

// Stage builds the log's path from this name, so runs that differ only in their setup need a
// setup.label to keep their logs apart.
std::string name_of(const std::string& server, std::size_t clients, Variant variant) {
    return server + "-" + std::to_string(clients) + "-" + variant_name(variant);
}

}  // namespace

// Goes through connecting (feed paused), two seconds of streaming that no figure counts, a drain,
// the measured window and a second drain. Each drain waits until the clients have caught up with
// the last frame sent, so that frames of one phase are not charged to the next.
StreamRun run_stream(const Options& options, const Feed& feed, const std::string& server,
                     std::size_t clients, Variant variant, const StreamSetup& setup) {
    StreamRun run;
    run.clients = clients;
    run.variant = variant;
    run.server = server;
    run.load = load_average();
    Stage stage(options, feed, server, name_of(server, clients, variant) + setup.label,
                setup.environment);
    if (!stage.ready) {
        run.note = stage.problems();
        return run;
    }
    Child& child = *stage.child;
    Upstream& upstream = stage.upstream;
    ClientPool pool(stage.port, variant, upstream);

    // Connecting happens with the feed (nearly) quiet, so that its CPU time is
    // that of the connections and their "initial" events.
    upstream.pause(true);
    std::this_thread::sleep_for(100ms);
    const std::int64_t rss_before = rss_kib(child);
    const std::int64_t cpu_before = cpu_ns(child);
    std::vector<ClientPlan> plans = setup.clients;
    // Clients beyond the given plans get a default plan, and surplus plans are cut off, so the
    // number of connections is `clients` whatever the setup holds.
    plans.resize(clients);
    const bool connected = connect_all(pool, plans, options.batch, child);
    const std::int64_t rss_connected = rss_kib(child);
    const std::int64_t cpu_connected = cpu_ns(child);
    // connect_all also returns true when the server exits, hence the second test. The sum comes to
    // clients - ready: with 1000 asked for, 940 ready and 10 failed it is 10 + 50 = 60, so clients
    // still connecting count as failed.
    if (!connected || pool.ready() == 0) {
        run.failed = pool.failed() + (clients - pool.ready() - pool.failed());
        run.note = "only " + std::to_string(pool.ready()) + " of " + std::to_string(clients) +
                   " clients streaming" +
                   (pool.first_error().empty() ? "" : " (" + pool.first_error() + ")");
        const std::string more = stage.problems();
        run.note += more.empty() ? "" : "; " + more;
        return run;
    }
    upstream.pause(false);
    keep_polling(pool, 2s);

    // The window is framed by pauses of the feed, so that the server's CPU
    // time between them is spent on the window's frames alone.
    upstream.pause(true);
    // The short wait lets the pause take effect before sent() is read. Frames count from 0, so
    // after 500 frames `last` is 499; a ready Stage has sent at least 3, which keeps the
    // subtraction from wrapping.
    keep_polling(pool, 20ms);
    std::uint64_t last = upstream.sent() - 1;
    // A timeout is noted but does not end the run, so work left over from before the window can
    // then show up in its figures.
    if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
        run.note = "clients still behind the feed 30 s after it paused, before the window";
    }
    keep_polling(pool, 100ms);
    // With the feed paused this is the number of the next frame, the first of the window. The
    // baselines that follow have to be read before the feed resumes.
    const std::uint64_t first = upstream.sent();
    const std::int64_t cpu_start = cpu_ns(child);
    const std::uint64_t bytes_start = pool.bytes_read();
    const std::int64_t driver_start = thread_cpu_ns();
    const std::int64_t publisher_start = stage.publisher ? stage.publisher->cpu_ns() : 0;
    const auto window_start = Clock::now();
    // The pool must know the window's first frame before the feed can send it.
    pool.start_window(first);
    upstream.pause(false);

    keep_polling(pool, std::chrono::milliseconds(static_cast<long>(options.seconds * 1000)));

    upstream.pause(true);
    keep_polling(pool, 20ms);
    last = upstream.sent() - 1;
    // The pool is told the last frame before the drain, so that deliveries still on their way are
    // counted in the window.
    pool.end_window(last);
    if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
        run.note += (run.note.empty() ? "" : "; ") +
                    std::string("not every client received the window's last frame within 30 s");
    }
    // The wall time includes the drain but not the idle 100 ms after it, while the CPU readings
    // below come after that pause and so take in the server's trailing work.
    run.window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
    keep_polling(pool, 100ms);
    const std::int64_t cpu_end = cpu_ns(child);
    const std::uint64_t bytes_end = pool.bytes_read();
    const std::int64_t driver_end = thread_cpu_ns();
    const std::int64_t publisher_end = stage.publisher ? stage.publisher->cpu_ns() : 0;
    run.rss_end_kib = static_cast<double>(rss_kib(child));

    WindowCounts counts = pool.window_counts();
    run.delivered = counts.delivered;
    run.lost = counts.lost;
    run.out_of_order = counts.out_of_order;
    // At least 1, so that a window without deliveries does not divide by zero. As an example, 3e9
    // ns of CPU for 600,000 deliveries is 5 us per event, and over a window of 10 s it is 0.3
    // cores.
    const double delivered = std::max<double>(1, static_cast<double>(counts.delivered));
    run.cpu_us_per_event = static_cast<double>(cpu_end - cpu_start) / 1e3 / delivered;
    run.server_cores = static_cast<double>(cpu_end - cpu_start) / 1e9 / run.window_s;
    run.driver_us_per_event = static_cast<double>(driver_end - driver_start) / 1e3 / delivered;
    run.bytes_per_event = static_cast<double>(bytes_end - bytes_start) / delivered;
    run.window_frames = last - first + 1;
    run.group_bytes = std::move(counts.group_bytes);
    run.group_clients = std::move(counts.group_clients);
    // percentile reorders the vector it is given, which is why counts is not const.
    run.p50_ms = percentile(counts.latencies_us, 0.50) / 1e3;
    run.p99_ms = percentile(counts.latencies_us, 0.99) / 1e3;
    run.first_p50_ms = percentile(counts.first_latencies_us, 0.50) / 1e3;
    run.read_delay_p99_ms = percentile(counts.read_delays_us, 0.99) / 1e3;
    run.rss_kib_per_client =
        static_cast<double>(rss_connected - rss_before) / static_cast<double>(clients);
    run.connect_cpu_ms_per_client =
        static_cast<double>(cpu_connected - cpu_before) / 1e6 / static_cast<double>(clients);
    run.resyncs = pool.resyncs();
    run.failed = pool.failed();
    run.load += " / " + load_average();

    if (stage.publisher) {
        run.publisher_us_per_frame = static_cast<double>(publisher_end - publisher_start) / 1e3 /
                                     static_cast<double>(last - first + 1);
    }

    // Collected apart from run.note, which may already tell of a slow drain, and joined to it at
    // the end. None of these problems voids the figures; they are reported beside them.
    std::string problems = stage.problems();
    if (pool.invalid_events() > 0) {
        problems += (problems.empty() ? "" : "; ") + std::to_string(pool.invalid_events()) +
                    " events whose data is not JSON";
    }
    if (pool.unstamped_updates() > 0) {
        problems += (problems.empty() ? "" : "; ") + std::to_string(pool.unstamped_updates()) +
                    " updates without a stamp";
    }
    if (pool.user_stamped_reads() > 0) {
        problems += (problems.empty() ? "" : "; ") + std::to_string(pool.user_stamped_reads()) +
                    " reads timed in user space";
    }
    if (pool.failed() > 0) {
        problems += (problems.empty() ? "" : "; ") + pool.first_error();
    }
    if (!problems.empty()) {
        run.note += (run.note.empty() ? "" : "; ") + problems;
    }
    return run;
}

// Time here is the feed's own, frames divided by rate, and not the wall time of the window. 600
// frames at a rate of 10 are one minute, so 3,000,000 bytes read by 100 clients give 30,000. The
// bounds test comes first because the group indexes both vectors, which must be of equal length.
double group_bytes_per_client_minute(const StreamRun& run, std::size_t group, double rate) {
    if (group >= run.group_bytes.size() || run.group_clients[group] == 0 ||
        run.window_frames == 0) {
        return 0;
    }
    const double minutes = static_cast<double>(run.window_frames) / rate / 60;
    return static_cast<double>(run.group_bytes[group]) /
           static_cast<double>(run.group_clients[group]) / minutes;
}

// Divides total bytes by total clients, so large groups weigh more. 900 clients with 9 MB and 100
// with 5 MB give 14 kB each, where the mean of the two groups' averages would be 30 kB.
double bytes_per_client_minute(const StreamRun& run, double rate) {
    std::uint64_t bytes = 0;
    std::size_t clients = 0;
    for (std::size_t group = 0; group < run.group_bytes.size(); ++group) {
        bytes += run.group_bytes[group];
        clients += run.group_clients[group];
    }
    if (clients == 0 || run.window_frames == 0) {
        return 0;
    }
    const double minutes = static_cast<double>(run.window_frames) / rate / 60;
    return static_cast<double>(bytes) / static_cast<double>(clients) / minutes;
}

namespace {

// The server's CPU in ms for `clients` connections at once, each asking for
// /api/health and closing once answered; nothing when the answers did not all
// come within 30 s.
std::optional<double> requests_cpu_ms(Child& child, std::uint16_t port, std::size_t clients) {
    constexpr std::string_view request =
        "GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    const std::int64_t cpu_before = cpu_ns(child);
    // One deadline for the whole batch, connecting included: if the earlier sockets used up 12 s,
    // the next may wait 18 s.
    const auto deadline = Clock::now() + 30s;
    std::vector<std::unique_ptr<live::test::LoopbackSocket>> sockets;
    sockets.reserve(clients);
    try {
        // All requests are sent before the first answer is awaited, so that the connections are
        // open together as in the storm.
        for (std::size_t i = 0; i < clients; ++i) {
            sockets.push_back(std::make_unique<live::test::LoopbackSocket>(port));
            if (!sockets.back()->send(request)) {
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (auto& socket : sockets) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !socket->wait_closed(left)) {
            return std::nullopt;
        }
    }
    return static_cast<double>(cpu_ns(child) - cpu_before) / 1e6;
}

}  // namespace

// Opens all clients in one call, without the batches of connect_all, and takes the server's CPU
// until each is ready or failed. Afterwards the same number of plain requests is measured on the
// same server for comparison.
StormRun run_storm(const Options& options, const Feed& feed, const std::string& server,
                   std::size_t clients) {
    StormRun run;
    run.server = server;
    run.clients = clients;
    run.load = load_average();
    Stage stage(options, feed, server, server + "-storm-" + std::to_string(clients));
    if (!stage.ready) {
        run.note = stage.problems();
        return run;
    }
    Child& child = *stage.child;
    // Held by pointer so that the pool can be destroyed before the plain requests are measured;
    // `pool` must not be used after that reset.
    auto owned_pool = std::make_unique<ClientPool>(stage.port, Variant::gzip, stage.upstream);
    ClientPool& pool = *owned_pool;
    std::this_thread::sleep_for(500ms);
    // With storm_feed set, the frames that go on playing are part of the CPU figure; otherwise the
    // feed is quiet during the storm.
    if (!options.storm_feed) {
        stage.upstream.pause(true);
        std::this_thread::sleep_for(100ms);
    }

    const std::int64_t rss_before = rss_kib(child);
    const std::int64_t cpu_before = cpu_ns(child);
    const auto start = Clock::now();
    pool.open(clients);
    // A server that exits ends the wait early with `done` true, and it is stage.problems() that
    // reports the exit.
    const bool done = wait_until(
        [&] { return pool.ready() + pool.failed() >= clients || !child.running(); }, 120s, &pool);
    const std::int64_t cpu_after = cpu_ns(child);
    run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_ms = static_cast<double>(cpu_after - cpu_before) / 1e6;
    run.rss_kib_per_client =
        static_cast<double>(rss_kib(child) - rss_before) / static_cast<double>(clients);
    std::vector<double> first = pool.time_to_initial_ms();
    run.first_ms_p50 = percentile(first, 0.50);
    run.first_ms_p99 = percentile(first, 0.99);
    run.resyncs = pool.resyncs();
    run.failed = pool.failed();
    run.load += " / " + load_average();
    std::string problems = stage.problems();
    if (!done) {
        problems += (problems.empty() ? "" : "; ") + std::to_string(pool.ready()) + " of " +
                    std::to_string(clients) + " clients had their state after 120 s";
    }
    if (pool.failed() > 0) {
        problems += (problems.empty() ? "" : "; ") + pool.first_error();
    }
    // Whatever the run needs from the pool has been read by now. Closing it keeps the storm's
    // clients out of the next CPU reading.
    owned_pool.reset();
    std::this_thread::sleep_for(500ms);  // the server closes the storm's connections
    // Without a complete set of answers requests_cpu_ms stays 0 and the note says why.
    if (const std::optional<double> requests = requests_cpu_ms(child, stage.port, clients)) {
        run.requests_cpu_ms = *requests;
    } else {
        problems += std::string(problems.empty() ? "" : "; ") +
                    "not every /api/health request was answered within 30 s";
    }
    run.note = problems;
    return run;
}

}  // namespace fanout
