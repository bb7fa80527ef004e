// soak: runs the relay executable against the replay of a generated session
// (looping, fast) under a crowd of event-stream clients that join and leave
// at random, reports its memory and descriptors as it goes, checks that no
// client that kept up lost or repeated an event, and at the end, with the
// feed stopped, compares the states that steady clients folded with a fresh
// client's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "crowd.hpp"
#include "options.hpp"
#include "replay/server.hpp"
#include "sequenced_session.hpp"
#include "test_support/loopback_socket.hpp"
#include "test_support/proc_stats.hpp"
#include "test_support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double megabytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

using live::test::Child;

// Waits until the relay accepts connections on its port.
bool wait_listening(std::uint16_t port, Child& relay) {
    // Gives up early when the relay has exited, since its port would then never open. A probe that
    // constructs means the port accepts; a runtime_error means another try 50 ms later.
    for (int i = 0; i < 200 && relay.running(); ++i) {  // up to 10 s
        std::this_thread::sleep_for(50ms);
        try {
            const live::test::LoopbackSocket probe(port);
            return true;
        } catch (const std::runtime_error&) {
            // not listening yet
        }
    }
    return false;
}

std::size_t resident_bytes(const Child& relay) {
    return live::test::resident_bytes(relay.pid());
}

std::size_t open_descriptors(const Child& relay) {
    return live::test::open_descriptors(relay.pid());
}

// Each counter is loaded on its own while the crowd's thread keeps counting, so the figures in one
// line can be slightly out of step with each other.
void report(const soak::Tally& t, const Child& relay, Clock::duration elapsed) {
    fmt::print(
        "[{:>6}s] rss {:7.1f} MB  fds {:5}  open {:5}  joined {:7}  left {:7}  events {:10}  "
        "MB in {:9.1f}  fell-behind {:5}  fresh-initials {:6}  gaps(kept-up) {} (at join {})  "
        "gaps(after-fresh) {}  repeats {}  unmarked {}  failures(connect/request/response) "
        "{}/{}/{}  stalls {}  ended-by-relay {}\n",
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
        megabytes(resident_bytes(relay)), open_descriptors(relay), t.open.load(), t.joined.load(),
        t.left.load(), t.events.load(), megabytes(t.bytes.load()),
        t.streams_that_fell_behind.load(), t.fresh_initials.load(), t.gaps_kept_up.load(),
        t.gaps_at_join.load(), t.gaps_after_fresh_initial.load(), t.repeats.load(),
        t.unmarked.load(), t.connect_failures.load(), t.request_failures.load(),
        t.bad_responses.load(), t.stalls.load(), t.broken.load());
    // Redirected output is block buffered, so without the flush the lines of a long run would show
    // up late and in bursts.
    std::fflush(stdout);
}

}  // namespace

// Exits with 2 when the options give nothing to run, with 1 when the relay fails to start, ends
// early or misses a check, and with 0 on PASS.
int main(int argc, char** argv) {
    auto parsed = soak::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) {
        return 2;
    }
    const soak::Options options = *parsed;

    replay::GenerateOptions generate;
    generate.seed = options.seed;
    generate.duration = options.session;
    replay::Options upstream;
    upstream.recording = soak::sequenced_session(generate);
    upstream.speed = options.speed;
    // The run usually outlasts the session: 180 s at speed 10 is over in about 18 s, while the
    // crowd stays for 30 minutes by default.
    upstream.loop = true;
    upstream.check_credentials = false;
    // Counted here because the recording is moved into the server on the next line. The clients
    // need the number to follow the marks.
    const std::size_t frames = upstream.recording.frames.size();
    replay::Server server(std::move(upstream));

    // Chosen before the launch, since the relay learns its port from LIVE_ADDRESS and the probes
    // and the crowd must use the same one.
    const std::uint16_t port = live::test::free_loopback_port();
    const std::string log_file = "soak-live.log";
    Child::Launch launch;
    launch.argv = {options.live};
    launch.environment.set("WS_URL", "ws://" + server.base() + "/connect")
        .set("ORIGIN", "http://localhost")
        .set("LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port))
        .set("NO_COLOR", "1");
    if (!options.log.empty()) {
        launch.environment.set("LIVE_LOG", options.log);
    }
    launch.out_file = log_file;
    // Ended by its process id when the run is over: SIGTERM, then SIGKILL.
    launch.stop_grace = 5s;
    Child relay(launch);
    if (!wait_listening(port, relay)) {
        std::cerr << "soak: the relay (" << options.live << ") did not start; see " << log_file
                  << "\n";
        return 1;
    }
    // The relay's first upstream connection waits out its pause.
    std::this_thread::sleep_for(4s);
    // The baseline for the descriptor check at the end. It is taken after the pause, so that the
    // upstream connection is part of it, and before any client joins.
    const std::size_t descriptors_before = open_descriptors(relay);
    const std::size_t resident_before = resident_bytes(relay);
    fmt::print(
        "soak: relay pid {} on 127.0.0.1:{}, session of {} frames at {}x (looping), {} clients "
        "({} steady), {} s; relay before the crowd: rss {:.1f} MB, {} descriptors\n",
        relay.pid(), port, frames, options.speed, options.clients, options.steady,
        options.duration.count(), megabytes(resident_before), descriptors_before);

    // Both functions hold the server by reference and are called on the crowd's thread during the
    // final check. The server is declared before the crowd and so outlives it; keep that order.
    soak::Feed feed;
    feed.stop = [&server] { server.stop_frames(); };
    feed.last_frame = [&server] { return server.received().last_frame; };
    soak::Crowd crowd(options, port, frames, std::move(feed));
    crowd.start();
    const auto start = Clock::now();
    const auto end = start + options.duration;
    std::size_t peak = 0;
    // Wakes at least every 200 ms to sample the peak and notice a dead relay, with a shorter last
    // sleep so that the run ends on time. The peak is the highest of these samples; a spike
    // between two of them, or during the final check, is not in it.
    for (auto next = start + options.report_every; Clock::now() < end && relay.running();) {
        std::this_thread::sleep_for(std::min<Clock::duration>(200ms, end - Clock::now()));
        peak = std::max(peak, resident_bytes(relay));
        if (Clock::now() >= next) {
            report(crowd.tally(), relay, Clock::now() - start);
            // Advances from the planned time rather than from now, so late wake-ups do not add up
            // and shift the reports.
            next += options.report_every;
        }
    }
    // Returning here is enough to clean up: the crowd's destructor stops its io_context and joins
    // the thread before the server it refers to goes away.
    if (!relay.running()) {
        std::cerr << "soak: the relay ended during the run; see " << log_file << "\n";
        return 1;
    }
    report(crowd.tally(), relay, Clock::now() - start);
    // Can take longer than the limit: up to 5 s more for the verdict and then up to 10 s for the
    // streams to close. Without a verdict it returns a default one, whose reached is false, and
    // the run fails.
    const soak::Verdict verdict = crowd.finish(60s);
    report(crowd.tally(), relay, Clock::now() - start);

    // With every client gone, the relay's descriptors return to where they were.
    std::size_t descriptors_after = open_descriptors(relay);
    // The relay may notice closed connections a little after the clients do, so it gets up to 100
    // polls of 100 ms, about 10 s, to come back to the baseline.
    for (int i = 0; i < 100 && descriptors_after > descriptors_before; ++i) {
        std::this_thread::sleep_for(100ms);
        descriptors_after = open_descriptors(relay);
    }
    const std::size_t resident_after = resident_bytes(relay);

    const soak::Tally& t = crowd.tally();
    // Only these four counters decide. Gaps at join, streams that fell behind, stalls and
    // connection failures are reported but do not fail the run.
    const bool sequence_ok = t.gaps_kept_up.load() == 0 && t.gaps_after_fresh_initial.load() == 0 &&
                             t.repeats.load() == 0 && t.unmarked.load() == 0;
    // Needs at least one steady stream that kept its fold, as otherwise 0 == 0 would pass with
    // nothing compared; a run with --steady 0 therefore ends in FAIL. An unsettled stream counts
    // in steady but not in matching, so it fails the check too.
    const bool state_ok =
        verdict.reached && verdict.steady > 0 && verdict.matching == verdict.steady;
    const bool descriptors_ok = descriptors_after <= descriptors_before;
    fmt::print(
        "soak: events lost by clients that kept up: {}; after a fresh initial: {}; repeated: {}\n",
        t.gaps_kept_up.load(), t.gaps_after_fresh_initial.load(), t.repeats.load());
    fmt::print(
        "soak: final state ({} bytes, feed stopped at mark {}): {} of {} steady clients equal a "
        "fresh client's, {} not at that mark{}\n",
        verdict.state_bytes, verdict.mark ? std::to_string(*verdict.mark) : "none",
        verdict.matching, verdict.steady, verdict.unsettled,
        verdict.reached ? "" : " (check did not finish)");
    fmt::print(
        "soak: relay rss before {:.1f} MB, peak {:.1f} MB, after {:.1f} MB; descriptors "
        "before {}, after {}\n",
        megabytes(resident_before), megabytes(peak), megabytes(resident_after), descriptors_before,
        descriptors_after);
    // Resident memory has no limit here; its figures are printed for the reader to judge.
    const bool ok = sequence_ok && state_ok && descriptors_ok && relay.running();
    fmt::print("soak: {}\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
