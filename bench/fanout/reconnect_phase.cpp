/*
 * Measures what it costs the relay and its clients when the upstream drops the relay and the relay
 * subscribes again. run_reconnect() starts a fresh stage, brings all clients level with a paused
 * feed, records the counters, causes the drop and takes the differences once the clients have the
 * new state; then it lets the feed run on to see whether stamps are skipped or repeated.
 * Throughout, the pool has to be polled for clients to read, so waiting is done with
 * keep_polling() and wait_until() rather than by sleeping. run_reconnect_phase() does this for
 * each variant with and without ids and prints the two side by side.
 */
#include "reconnect_phase.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "client_pool.hpp"
#include "report_format.hpp"
#include "stage.hpp"

namespace fanout {

using namespace std::chrono_literals;

// One measurement. On an early return the figures not yet taken stay 0 and the note says why, so
// the caller can print the row like the others.
ReconnectRun run_reconnect(const Options& options, const Feed& feed, Variant variant, bool ids) {
    ReconnectRun run;
    run.ids = ids;
    run.variant = variant;
    run.load = load_average();
    const std::size_t clients = options.reconnect;
    Stage stage(options, feed, "live",
                "live-reconnect-" + std::to_string(clients) + "-" + variant_name(variant) +
                    (ids ? "-ids" : "-no-ids"),
                {{"LIVE_RESUME", ids ? "on" : ""}});
    if (!stage.ready) {
        run.note = stage.problems();
        return run;
    }
    Child& child = *stage.child;
    Upstream& upstream = stage.upstream;
    ClientPool pool(stage.port, variant, upstream);

    // Paused before the first connection, so the feed does not move on while the clients join in
    // batches.
    upstream.pause(true);
    std::vector<ClientPlan> plans(clients);
    for (ClientPlan& plan : plans) {
        plan.topics = options.select;
    }
    if (!connect_all(pool, plans, options.batch, child) || pool.ready() < clients) {
        run.note = "only " + std::to_string(pool.ready()) + " of " + std::to_string(clients) +
                   " clients streaming" +
                   (pool.first_error().empty() ? "" : " (" + pool.first_error() + ")");
        add_note(run.note, stage.problems());
        return run;
    }
    upstream.pause(false);
    keep_polling(pool, 2s);
    // The pause is followed by a short poll before sent() is read, so that the count has settled.
    // Stamps count from 0, so after 50 frames the last stamp is 49.
    upstream.pause(true);
    keep_polling(pool, 20ms);
    std::uint64_t last = upstream.sent() - 1;
    if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
        add_note(run.note, "clients still behind the feed 30 s after it paused, before the drop");
    }
    // Reads what is still on its way, so it does not count as bytes of the reconnect.
    keep_polling(pool, 100ms);

    // The drop: the session plays on at the rate while the relay is away
    // (its pause before reconnecting), and is quiet from its return on.
    const std::uint64_t bytes_before = pool.bytes_read();
    // All the baselines are taken after the clients have caught up and before the drop. Taken
    // later, they would miss part of the reconnect's cost.
    const std::uint64_t events_before = pool.initials() + pool.updates();
    const std::uint64_t initials_before = pool.initials();
    const std::uint64_t sent_before = upstream.sent();
    pool.mark();
    const std::int64_t cpu_before = cpu_ns(child);
    const auto dropped = Clock::now();
    upstream.drop(true);
    // The first subscription was made when the stage started, so the second is the return. The
    // wait also ends when the relay exits, hence the second look at the count: only that tells a
    // return from a death.
    if (!wait_until([&] { return upstream.subscriptions() >= 2 || !child.running(); }, 30s,
                    &pool) ||
        upstream.subscriptions() < 2) {
        add_note(run.note, "the relay did not subscribe again within 30 s");
        add_note(run.note, stage.problems(2, 1));
        return run;
    }
    const auto returned = Clock::now();
    run.away_s = std::chrono::duration<double>(returned - dropped).count();
    const std::uint64_t answered = upstream.answered_at();
    // With 50 frames sent before the drop and 90 when the relay was answered, 40 were played while
    // it was away, and the new state includes stamp 89, which is answered - 1 in the wait below.
    run.frames_away = answered - sent_before;
    const bool done =
        wait_until([&] { return pool.back(answered - 1) || !child.running(); }, 30s, &pool);
    // Taken before the extra poll, so those 100 ms are not in the wall time, while the CPU, bytes
    // and events do include what happens in them.
    run.wall_s = std::chrono::duration<double>(Clock::now() - returned).count();
    keep_polling(pool, 100ms);  // anything else the reconnect sends counts too
    run.cpu_ms = static_cast<double>(cpu_ns(child) - cpu_before) / 1e6;
    // Averages are over the clients that did not fail: 1000 clients with 3 failures are divided by
    // 997. The lower bound of 1 avoids a division by zero when all of them failed.
    const double n = static_cast<double>(std::max<std::size_t>(1, clients - pool.failed()));
    run.clients = clients - pool.failed();
    run.bytes_per_client = static_cast<double>(pool.bytes_read() - bytes_before) / n;
    run.events_per_client =
        static_cast<double>(pool.initials() + pool.updates() - events_before) / n;
    run.initials = pool.initials() - initials_before;
    if (!done) {
        add_note(run.note, "not every client had the new state 30 s after the relay was back");
    }

    // The feed goes on from the new state: no stamp skipped, none repeated.
    const std::uint64_t skipped = pool.skipped();
    const std::uint64_t repeated = pool.repeated();
    upstream.pause(false);
    keep_polling(pool, 1s);
    upstream.pause(true);
    keep_polling(pool, 20ms);
    last = upstream.sent() - 1;
    if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
        add_note(run.note, "clients behind the feed 30 s after the reconnect");
    }
    run.skipped_after = pool.skipped() - skipped;
    run.repeated_after = pool.repeated() - repeated;
    run.failed = pool.failed();
    run.load += " / " + load_average();
    if (pool.failed() > 0) {
        add_note(run.note, pool.first_error());
    }
    if (pool.invalid_events() > 0) {
        add_note(run.note,
                 std::to_string(pool.invalid_events()) + " events whose data is not JSON");
    }
    // The drop's own line: the relay logs the end of its upstream stream.
    add_note(run.note, stage.problems(2, 1));
    return run;
}

// The runs are all made before anything is printed to standard output, as the ratio of a row with
// ids needs the run without ids that comes after it. Progress goes to standard error and stays out
// of the table.
void run_reconnect_phase(const Options& options, const Feed& feed) {
    std::vector<ReconnectRun> runs;
    for (const Variant variant : options.variants) {
        for (const bool ids : {true, false}) {
            std::fprintf(stderr, "upstream reconnect: %zu %s clients, %s...\n", options.reconnect,
                         variant_name(variant), ids ? "ids on" : "ids off");
            runs.push_back(run_reconnect(options, feed, variant, ids));
        }
    }
    // The string built for the topics is a temporary; it lives until the printf call is over, so
    // its c_str() may be passed here.
    std::printf(
        "\nUpstream reconnect: %zu clients%s follow the feed; the upstream drops the relay and "
        "plays on while it is away; the relay reconnects to the same session\n(ids: "
        "LIVE_RESUME=on, the new state as one update; no ids: LIVE_RESUME unset, a fresh "
        "\"initial\"; bytes/c: what each client read from the drop until it had the new state; "
        "ratio: / the same without ids, same variant)\n",
        options.reconnect,
        options.select.empty() ? "" : (" (topics=" + options.select + ")").c_str());
    std::printf("%-7s %-7s %7s %7s %7s %10s %11s %7s %9s %8s %8s %7s\n", "variant", "stream",
                "clients", "away s", "frames", "CPU ms", "bytes/c", "ratio", "events/c", "initials",
                "after", "failed");
    for (const ReconnectRun& run : runs) {
        const ReconnectRun* peer = nullptr;
        for (const ReconnectRun& other : runs) {
            // A row without ids finds itself and shows 1.000 if it has bytes. With 300 bytes per
            // client against 1200 without ids, the ratio is 0.250.
            if (other.variant == run.variant && !other.ids) {
                peer = &other;
            }
        }
        // A peer that returned early has 0 bytes; the ratio is then 0, which ratio_text() prints
        // as "-".
        const double ratio = peer != nullptr && peer->bytes_per_client > 0
                                 ? run.bytes_per_client / peer->bytes_per_client
                                 : 0;
        std::printf("%-7s %-7s %7zu %7.2f %7llu %10.1f %11.0f %7s %9.2f %8llu %8llu %7zu\n",
                    variant_name(run.variant), run.ids ? "ids" : "no ids", run.clients, run.away_s,
                    static_cast<unsigned long long>(run.frames_away), run.cpu_ms,
                    run.bytes_per_client, ratio_text(ratio, 3).c_str(), run.events_per_client,
                    static_cast<unsigned long long>(run.initials),
                    static_cast<unsigned long long>(run.skipped_after) +
                        static_cast<unsigned long long>(run.repeated_after),
                    run.failed);
    }
    std::printf("  (after: stamps skipped or repeated once the feed went on, expected 0)\n\n");
    for (const ReconnectRun& run : runs) {
        std::printf("  %s %s: load %s%s\n", variant_name(run.variant), run.ids ? "ids" : "no ids",
                    run.load.c_str(), run.note.empty() ? "" : ("; " + run.note).c_str());
    }
    std::fflush(stdout);
}

}  // namespace fanout
