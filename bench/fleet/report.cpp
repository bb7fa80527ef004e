/*
 * Builds the whole report as one string, top to bottom: what was run, a table with one row per
 * instance, the follower measured against the holder, CPU use, id checks, the lease and the logs.
 * It reads the finished RunResult and changes nothing in it; samples are copied before
 * distribution_of() works on them. The comparison takes run.instances[0] as the holder and [1] as
 * the follower, so their order matters.
 */
#include "report.hpp"

#include <cstdio>
#include <vector>

#include "distribution.hpp"

namespace fleetbench {

namespace {

// snprintf cuts anything past 1023 bytes, so text of open length, such as the command line, is
// joined with + instead. The pattern has to match the types of the values, as with printf.
std::string format(const char* pattern, auto... values) {
    char text[1024];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// %llu wants exactly unsigned long long, while std::uint64_t is unsigned long on some platforms.
unsigned long long ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The widths here and in row() have to stay the same, column for column, or the table shifts.
std::string header() {
    return format("%-9s %7s %6s %6s %8s %8s %8s %10s %7s %6s %8s %9s %7s %6s %7s %6s %9s",
                  "instance", "clients", "ready", "failed", "p50 ms", "p99 ms", "max ms",
                  "delivered", "missing", "lost", "repeated", "late-init", "bad-id", "faulty",
                  "CPU s", "cores", "rd p99 ms");
}

// The latency distribution comes from the caller, which needs it again for the comparison; the
// read delays are worked out here, from microseconds to milliseconds. CPU seconds over the window
// give cores: 15 s in a 30 s window is 0.50.
std::string row(const InstanceResult& instance, const Distribution& latency, double window_s) {
    const GroupResult& c = instance.clients;
    std::vector<std::uint32_t> delays = c.read_delays_us;
    const Distribution read = distribution_of(delays, 1e-3);
    return format(
        "%-9s %7zu %6zu %6zu %8.2f %8.2f %8.2f %10llu %7llu %6llu %8llu %9llu %7llu %6zu "
        "%7.2f %6.2f %9.2f",
        instance.role.c_str(), c.clients, c.ready, c.failed, latency.p50, latency.p99, latency.max,
        ull(c.delivered), ull(c.missing), ull(c.streams.lost), ull(c.streams.repeated),
        ull(c.streams.late_initials), ull(c.streams.bad_ids + c.streams.first_not_initial),
        c.faulty_clients, instance.cpu_s, window_s > 0 ? instance.cpu_s / window_s : 0.0, read.p99);
}

// Per window frame received on both, the follower's first receipt less the
// holder's, in ns.
std::vector<std::int64_t> first_receipt_gaps(const GroupResult& holder,
                                             const GroupResult& follower) {
    std::vector<std::int64_t> gaps;
    // Index k is the same window frame in both lists; the shorter one sets the limit.
    const std::size_t frames =
        std::min(holder.first_receipt_ns.size(), follower.first_receipt_ns.size());
    for (std::size_t k = 0; k < frames; ++k) {
        // A 0 marks a frame that has no receipt on that instance. The difference is signed,
        // negative where the follower was first.
        if (holder.first_receipt_ns[k] != 0 && follower.first_receipt_ns[k] != 0) {
            gaps.push_back(follower.first_receipt_ns[k] - holder.first_receipt_ns[k]);
        }
    }
    return gaps;
}

std::string log_summary(const std::string& name, const LogFindings& log, const std::string& path) {
    std::string text = format("  %-9s %zu WARN, %zu ERROR (%s)\n", name.c_str(), log.warnings,
                              log.errors, path.c_str());
    for (const std::string& line : log.first_lines) {
        text += "      " + line + "\n";
    }
    return text;
}

}  // namespace

std::string report(const Options& options, const RunResult& run, const std::string& relay_version,
                   const std::string& placement) {
    std::string out;
    out +=
        "fleet: the delivery latency of a follower beside the holder's, one NATS server, one "
        "upstream connection\n";
    out += "command: " + options.command_line + "\n";
    out += "relay: " + relay_version + "\n";
    out += "placement: " + placement + "\n";
    out += "load average: " + run.load_before + " before, " + run.load_after + " after\n";
    out += format(
        "feed: generated session (seed %llu), state %zu bytes, %.0f frames/s; %zu "
        "clients on each instance, HTTP/1.1 %s, LIVE_RESUME=on\n",
        ull(options.seed), run.state_bytes, options.rate, options.clients,
        options.gzip ? "gzip" : "plain");
    out += format("window: %llu frames in %.2f s (until every client had the last)\n\n",
                  ull(run.window_frames), run.window_s);

    out +=
        "latency: the upstream's send of a frame to the kernel's receipt of the read that "
        "completes its event, every (client, event) of the window\n";
    out += header() + "\n";
    std::vector<Distribution> latencies;
    for (const InstanceResult& instance : run.instances) {
        // The factor 1e-3 below turns microseconds into the milliseconds of the table, 2500 into
        // 2.50.
        std::vector<std::uint32_t> samples = instance.clients.latencies_us;
        latencies.push_back(distribution_of(samples, 1e-3));
        out += row(instance, latencies.back(), run.window_s) + "\n";
    }
    out += "\n";
    // With no samples on one side a p99 would mean nothing, so the whole comparison is left out.
    // The size test comes first because it guards the two indexes.
    if (run.instances.size() == 2 && latencies[0].count > 0 && latencies[1].count > 0) {
        // For example, 3.2 ms on the holder and 7.9 on the follower give +4.70, met; 8.4 would
        // give +5.20, NOT MET.
        const double difference = latencies[1].p99 - latencies[0].p99;
        out += format("follower p99 - holder p99: %+.2f ms (at most %.0f ms: %s)\n", difference,
                      follower_p99_allowance_ms,
                      difference <= follower_p99_allowance_ms ? "met" : "NOT MET");
        std::vector<std::int64_t> gaps =
            first_receipt_gaps(run.instances[0].clients, run.instances[1].clients);
        // The gaps are nanoseconds, hence 1e-6: a gap of 1500000 prints as +1.50.
        const Distribution gap = distribution_of(gaps, 1e-6);
        out += format(
            "per frame, the follower's first receipt - the holder's: min %+.2f, p1 %+.2f, p50 "
            "%+.2f, p99 %+.2f, max %+.2f ms over %zu frames\n",
            gap.min, gap.p1, gap.p50, gap.p99, gap.max, gap.count);
        for (const InstanceResult& instance : run.instances) {
            std::vector<std::uint32_t> first = instance.clients.first_latencies_us;
            const Distribution d = distribution_of(first, 1e-3);
            out += format(
                "%s, the first client's receipt of each frame (its path from the "
                "upstream, without the fan-out): p50 %.2f, p99 %.2f, max %.2f ms\n",
                instance.role.c_str(), d.p50, d.p99, d.max);
        }
    }
    out += format(
        "nats-server CPU %.2f s (%.2f cores), this program %.2f s (%.2f cores) in the "
        "window\n",
        run.nats_cpu_s, run.window_s > 0 ? run.nats_cpu_s / run.window_s : 0.0, run.driver_cpu_s,
        run.window_s > 0 ? run.driver_cpu_s / run.window_s : 0.0);
    // Sums the CPU time of NATS, this program and every relay instance. Beside the figure for all
    // processes on those CPUs it shows how much of the load was the run's own. cpus_busy is a
    // fraction, so 0.85 prints as 85%.
    double ours = run.nats_cpu_s + run.driver_cpu_s;
    for (const InstanceResult& instance : run.instances) {
        ours += instance.cpu_s;
    }
    out += format(
        "the run's CPUs were %.0f%% busy in the window (every process on them, from "
        "/proc/stat); this run's processes used %.2f cores\n",
        run.cpus_busy * 100, run.window_s > 0 ? ours / run.window_s : 0.0);
    out += format(
        "upstream subscriptions in the run: %zu; same stamp under the same id on both "
        "instances: %s (%llu mismatched)\n",
        run.upstream_subscriptions, run.mismatched_ids == 0 ? "yes" : "NO",
        ull(run.mismatched_ids));
    for (const InstanceResult& instance : run.instances) {
        const GroupResult& c = instance.clients;
        // Printed only when there is something to tell, so a run without such cases has no line
        // here.
        if (c.unstamped > 0 || c.user_timed_reads > 0 || !c.first_error.empty()) {
            out += format(
                "%s: %llu updates without a stamp, %llu reads timed in user space%s%s\n",
                instance.role.c_str(), ull(c.unstamped), ull(c.user_timed_reads),
                c.first_error.empty() ? "" : "; first client failure: ", c.first_error.c_str());
        }
    }
    // Each instance adds a piece ending in "; ", and the line break comes with the next heading.
    out += "lease: ";
    for (const InstanceResult& instance : run.instances) {
        out += format("%s took it %zu times, lost it %zu times; ", instance.role.c_str(),
                      instance.log.lease_taken, instance.log.lease_lost);
    }
    out += "\nlogs, lines at WARN or worse (the relay's until it stopped):\n";
    for (const InstanceResult& instance : run.instances) {
        out += log_summary(instance.role, instance.log, instance.log_path);
    }
    out += log_summary("nats", run.nats_log, run.nats_log_path);
    for (const std::string& note : run.notes) {
        out += "note: " + note + "\n";
    }
    // The legend has to follow the columns of header() and what row() puts in them: bad-id there
    // is the sum of two counts.
    out +=
        "\ncolumns: delivered = (client, update) pairs of the window; missing = window frames a "
        "streaming client never got; lost / repeated = ids skipped / not above the one before, "
        "over each client's whole stream; late-init = initial events after a client's first "
        "event; bad-id = events without an id of the stream's form or epoch, or a first event "
        "that is no initial; faulty = clients with any of these; rd p99 = how long the bytes "
        "waited in the socket for this program (not part of the latency)\n";
    return out;
}

}  // namespace fleetbench
