/*
 * Measures many clients returning at once after missing part of the feed. run_resume_storm() uses
 * two pools against one relay: the first follows the feed and yields a plan per client for its
 * return, the second opens all those plans together and is timed until they have the newest stamp.
 * Between the two the feed plays on with no clients connected. run_resume_phase() does this once
 * with ids and once without, and prints both with their ratios.
 */
#include "resume_phase.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "client_pool.hpp"
#include "report_format.hpp"
#include "stage.hpp"

namespace fanout {

using namespace std::chrono_literals;

// One storm on a relay of its own, so the run with ids leaves nothing behind for the run without.
// An early return leaves the figures at 0 and the reason in the note.
ResumeStormRun run_resume_storm(const Options& options, const Feed& feed, bool ids) {
    ResumeStormRun run;
    run.ids = ids;
    run.load = load_average();
    const std::size_t clients = options.resume_storm;
    Stage stage(options, feed, "live",
                "live-resume-" + std::to_string(clients) + (ids ? "-ids" : "-no-ids"),
                {{"LIVE_RESUME", ids ? "on" : ""}});
    if (!stage.ready) {
        run.note = stage.problems();
        return run;
    }
    Child& child = *stage.child;
    Upstream& upstream = stage.upstream;

    // The clients join with the feed quiet, then follow it for 2 s.
    std::vector<ClientPlan> comebacks;
    {
        ClientPool pool(stage.port, Variant::gzip, upstream);
        // The pause comes before the connections, so all clients start from the same point of the
        // feed.
        upstream.pause(true);
        std::vector<ClientPlan> plans(clients);
        for (ClientPlan& plan : plans) {
            plan.topics = options.select;
        }
        if (!connect_all(pool, plans, options.batch, child) || pool.ready() < clients) {
            run.note = "only " + std::to_string(pool.ready()) + " of " + std::to_string(clients) +
                       " clients streaming before they left" +
                       (pool.first_error().empty() ? "" : " (" + pool.first_error() + ")");
            add_note(run.note, stage.problems());
            return run;
        }
        upstream.pause(false);
        keep_polling(pool, 2s);
        upstream.pause(true);
        // Lets the count of sent frames settle before the last stamp is derived from it.
        keep_polling(pool, 20ms);
        const std::uint64_t last = upstream.sent() - 1;
        if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
            add_note(run.note,
                     "clients still behind the feed 30 s after it paused, before leaving");
        }
        // Taken while the pool still exists, and after the clients have caught up, so that they
        // leave from about the same stamp.
        comebacks = pool.comebacks();
        if (!ids) {
            // Only the id is cleared. resume_seq stays, as the count of missed stamps below needs
            // it in both runs.
            for (ClientPlan& plan : comebacks) {
                plan.last_event_id.clear();  // the stream gave none
            }
        }
    }  // every client leaves

    // The feed plays on while they are away, then goes quiet for the return.
    upstream.pause(false);
    // A plain sleep is enough here, as there is no pool to poll. The gap is in seconds and may
    // have a fraction: 1.5 becomes 1500 ms.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<long>(options.resume_gap * 1000)));
    upstream.pause(true);
    std::this_thread::sleep_for(200ms);
    // The newest stamp, which a client must reach to count as back. It stays the newest because
    // the feed is paused until the end of the run.
    const std::uint64_t target = upstream.sent() - 1;
    double missed = 0;
    for (const ClientPlan& plan : comebacks) {
        // A client that left at stamp 99 with the target at 149 missed 50. The subtraction is
        // unsigned, so the target must not be below any resume_seq.
        missed += static_cast<double>(target - plan.resume_seq);
    }
    run.missed_per_client = comebacks.empty() ? 0 : missed / static_cast<double>(comebacks.size());

    // A new pool, so its counters cover the return alone and are used below without the baselines
    // that run_reconnect() needs.
    ClientPool pool(stage.port, Variant::gzip, upstream);
    const std::int64_t cpu_before = cpu_ns(child);
    const auto start = Clock::now();
    // All plans are opened in one call, not in batches through connect_all() as before: the
    // simultaneous return is what is being measured.
    pool.open(comebacks);
    const bool done = wait_until(
        [&] {
            // Failed clients count as settled, so a refused connection does not by itself hold the
            // wait up to its limit. The death of the relay ends it too.
            return (pool.ready() + pool.failed() >= comebacks.size() && pool.back(target)) ||
                   !child.running();
        },
        120s, &pool);
    // Read as soon as the wait is over, so that the evaluation below is not part of the relay's
    // figure.
    const std::int64_t cpu_after = cpu_ns(child);
    run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_ms = static_cast<double>(cpu_after - cpu_before) / 1e6;
    run.clients = comebacks.size();
    run.bytes_per_client = static_cast<double>(pool.bytes_read()) /
                           static_cast<double>(std::max<std::size_t>(1, run.clients));
    std::vector<double> first = pool.time_to_initial_ms();
    run.first_ms_p50 = percentile(first, 0.50);
    run.first_ms_p99 = percentile(first, 0.99);
    run.initials = pool.initials();
    run.updates = pool.updates();
    run.skipped = pool.skipped();
    run.repeated = pool.repeated();
    // A client without a plan for its return counts as failed too: of 1000 clients with 998 plans
    // and 1 failure on return, 3 are reported.
    run.failed = pool.failed() + (clients - comebacks.size());
    run.load += " / " + load_average();
    if (!done) {
        add_note(run.note, std::to_string(pool.ready()) + " of " + std::to_string(run.clients) +
                               " clients back after 120 s");
    }
    if (pool.failed() > 0) {
        add_note(run.note, pool.first_error());
    }
    if (pool.invalid_events() > 0) {
        add_note(run.note,
                 std::to_string(pool.invalid_events()) + " events whose data is not JSON");
    }
    add_note(run.note, stage.problems());
    return run;
}

void run_resume_phase(const Options& options, const Feed& feed) {
    std::vector<ResumeStormRun> runs;
    for (const bool ids : {true, false}) {
        std::fprintf(stderr, "resume storm: %zu gzip clients back after %.0f s, %s...\n",
                     options.resume_storm, options.resume_gap,
                     ids ? "with their Last-Event-ID" : "without ids");
        runs.push_back(run_resume_storm(options, feed, ids));
    }
    // These rely on the order of the loop above, ids first. They are taken after the last
    // push_back, which could have moved the elements.
    const ResumeStormRun& with = runs[0];
    const ResumeStormRun& without = runs[1];
    std::printf(
        "\nResume storm: %zu gzip clients%s follow the feed, leave, and come back all at once "
        "%.1f s later, the feed quiet for the return\n(ids: LIVE_RESUME=on, each sends the id of "
        "its last event; no ids: LIVE_RESUME unset, each gets an \"initial\"; CPU ms: the relay's "
        "from the first return until every client is back; bytes/c: what each read until then; "
        "ratio: / the same without ids)\n",
        options.resume_storm,
        options.select.empty() ? "" : (" (topics=" + options.select + ")").c_str(),
        options.resume_gap);
    std::printf("%-7s %7s %10s %7s %11s %7s %7s %9s %9s %9s %9s %8s %8s %7s\n", "stream", "clients",
                "CPU ms", "ratio", "bytes/c", "ratio", "wall s", "p50 ms", "p99 ms", "missed/c",
                "updates/c", "initials", "skipped", "failed");
    for (const ResumeStormRun& run : runs) {
        // Keeps the division below defined for a run that ended early with 0 clients.
        const double n = static_cast<double>(std::max<std::size_t>(1, run.clients));
        // Both ratios are against the run without ids, whose own row therefore shows 1.000, or "-"
        // if its figure is 0. A CPU time of 120 ms against 480 ms gives 0.250. The "skipped"
        // column is the sum of skipped and repeated stamps.
        std::printf(
            "%-7s %7zu %10.1f %7s %11.0f %7s %7.2f %9.1f %9.1f %9.1f %9.1f %8llu %8llu %7zu\n",
            run.ids ? "ids" : "no ids", run.clients, run.cpu_ms,
            ratio_text(without.cpu_ms > 0 ? run.cpu_ms / without.cpu_ms : 0, 3).c_str(),
            run.bytes_per_client,
            ratio_text(
                without.bytes_per_client > 0 ? run.bytes_per_client / without.bytes_per_client : 0,
                3)
                .c_str(),
            run.wall_s, run.first_ms_p50, run.first_ms_p99, run.missed_per_client,
            static_cast<double>(run.updates) / n, static_cast<unsigned long long>(run.initials),
            static_cast<unsigned long long>(run.skipped) +
                static_cast<unsigned long long>(run.repeated),
            run.failed);
    }
    std::printf("\n");
    for (const ResumeStormRun& run : runs) {
        std::printf("  %s: load %s%s\n", run.ids ? "ids" : "no ids", run.load.c_str(),
                    run.note.empty() ? "" : ("; " + run.note).c_str());
    }
    // Only the run with ids is held to this, as an "initial" is the expected answer without them.
    // A run that returned early has zeros here and prints nothing; its note above gives the
    // reason.
    if (with.ids && (with.initials > 0 || with.skipped > 0 || with.repeated > 0)) {
        std::printf(
            "  NOT EXACT: with ids, %llu initials, %llu stamps skipped, %llu updates "
            "repeated (expected none)\n",
            static_cast<unsigned long long>(with.initials),
            static_cast<unsigned long long>(with.skipped),
            static_cast<unsigned long long>(with.repeated));
    }
    // Standard output may be buffered when it goes to a file or a pipe, so the table is pushed out
    // before later progress messages.
    std::fflush(stdout);
}

}  // namespace fanout
