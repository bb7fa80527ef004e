// fanout: the load benchmark of the whole relay. See README.md.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "available_cores.hpp"
#include "client/message.hpp"
#include "feed.hpp"
#include "feed/sse_text.hpp"
#include "nchan.hpp"
#include "options.hpp"
#include "plot.hpp"
#include "process.hpp"
#include "reconnect_phase.hpp"
#include "replay/generate.hpp"
#include "report_format.hpp"
#include "resume_phase.hpp"
#include "runs.hpp"
#include "shared_compression.hpp"
#include "topics_phase.hpp"

namespace {

using fanout::StormRun;
using fanout::StreamRun;
// A server's CPU per event by N and variant.
using CpuByRun = std::map<std::pair<std::size_t, fanout::Variant>, double>;

using fanout::format;
using fanout::ratio_text;

// Without a recording the session is generated from the seed, so the same seed, length and rate
// ask for the same session again. With one, a parse failure is thrown with the path in front;
// main() prints it and ends with status 1.
replay::Recording load_recording(const fanout::Options& options) {
    if (options.recording.empty()) {
        replay::GenerateOptions generate;
        generate.seed = options.seed;
        // The duration is counted in whole seconds, so the cast drops any fraction: 90.7 would
        // become 90.
        generate.duration = std::chrono::seconds(static_cast<long>(options.session_seconds));
        generate.frames_per_second = options.rate;
        return replay::generate_session(generate);
    }
    std::ifstream in(options.recording);
    std::stringstream text;
    text << in.rdbuf();
    auto recording = replay::parse_recording(text.str());
    if (!recording) {
        throw std::runtime_error(options.recording + ": " + recording.error());
    }
    return *recording;
}

// nginx's gzip filter never sees nchan's event stream: nchan writes it past
// nginx's body filters, so it comes uncompressed (and not chunked) whatever
// "gzip on" and the request say.
constexpr const char* nchan_gzip =
    "not applicable: nchan's event stream bypasses nginx's gzip filter (sent uncompressed)";

// The floor and nginx (nchan) serve the event stream over HTTP/1.1 only.
bool speaks_h2(const std::string& server) {
    // A name not listed here counts as HTTP/1.1 only, and run_streaming_phase() then records its
    // h2 rows as skipped without starting a run. A new server that does speak HTTP/2 has to be
    // added here to be measured.
    return server == "live" || server == "live-metrics" || server == "live-b";
}

// Used twice in run_streaming_phase(): for the notice before the runs and as the reason in each
// skipped row.
constexpr const char* h2_skipped = "h2 skipped (HTTP/1.1 only)";

// The column widths repeat those of the long format in stream_line(): "CPU us/ev" in %10s stands
// over a %10.2f, "lost" in %6s over a %6llu. A column changed in one of them has to change in the
// other, or the table shifts.
std::string stream_header() {
    return format("%6s %-7s %-6s %10s %6s %7s %8s %8s %6s %9s %9s %10s %7s %7s %9s", "N", "variant",
                  "server", "CPU us/ev", "ratio", "/nchan", "p50 ms", "p99 ms", "lost", "RSS KB/c",
                  "bytes/ev", "conn ms/c", "resync", "failed", "drv us/ev");
}

// A ratio of 0 stands for "nothing to compare with". The two short forms keep the first three
// columns (N, variant, server) at the same widths, so such rows still line up with the full ones,
// and put a sentence where the figures would be.
std::string stream_line(const StreamRun& run, double ratio, double to_nchan) {
    if (!run.not_applicable.empty()) {
        return format("%6zu %-7s %-6s   %s", run.clients, fanout::variant_name(run.variant),
                      run.server.c_str(), run.not_applicable.c_str());
    }
    // With no delivered event there is nothing to divide the per-event figures by, so the row says
    // so instead of printing them.
    if (run.delivered == 0) {
        return format("%6zu %-7s %-6s   no update delivered in the window", run.clients,
                      fanout::variant_name(run.variant), run.server.c_str());
    }
    // The counters are cast because %llu needs exactly unsigned long long, while a 64-bit count
    // may be an unsigned long on the platform.
    return format(
        "%6zu %-7s %-6s %10.2f %6s %7s %8.2f %8.2f %6llu %9.1f %9.0f %10.3f %7llu %7zu %9.2f",
        run.clients, fanout::variant_name(run.variant), run.server.c_str(), run.cpu_us_per_event,
        ratio_text(ratio).c_str(), ratio_text(to_nchan).c_str(), run.p50_ms, run.p99_ms,
        static_cast<unsigned long long>(run.lost), run.rss_kib_per_client, run.bytes_per_event,
        run.connect_cpu_ms_per_client, static_cast<unsigned long long>(run.resyncs), run.failed,
        run.driver_us_per_event);
}

// Per N and server, what HTTP/2 costs the server per delivered event beside
// HTTP/1.1 without compression, in the same run.
void print_h2_ratios(const std::vector<StreamRun>& runs) {
    // The plain costs are collected in a pass of their own because the variants run in the order
    // of the options: an h2 row may stand before the plain row it is compared with.
    std::map<std::pair<std::size_t, std::string>, double> plain_cpu;
    for (const StreamRun& run : runs) {
        if (run.variant == fanout::Variant::plain && run.delivered > 0) {
            plain_cpu[{run.clients, run.server}] = run.cpu_us_per_event;
        }
    }
    std::vector<std::string> lines;
    for (const StreamRun& run : runs) {
        // Skipped h2 rows are left out altogether; their reason already stands in the main table.
        if (run.variant != fanout::Variant::h2 || !run.not_applicable.empty()) {
            continue;
        }
        const auto plain = plain_cpu.find({run.clients, run.server});
        // The order of the tests matters: plain->second may be read only once the lookup is known
        // to have found a row. With 3.0 us per event over h2 and 2.0 us plain, the line shows
        // h2/plain as 1.50.
        const bool measured = run.delivered > 0 && plain != plain_cpu.end() && plain->second > 0;
        lines.push_back(
            measured
                ? format("%6zu %-12s %10.2f %12.2f %9.2f", run.clients, run.server.c_str(),
                         run.cpu_us_per_event, plain->second, run.cpu_us_per_event / plain->second)
                : format("%6zu %-12s   no ratio: %s", run.clients, run.server.c_str(),
                         run.delivered == 0 ? "nothing delivered over HTTP/2"
                                            : "no plain HTTP/1.1 row (--variants plain,h2)"));
    }
    // The lines are gathered before anything is printed so that a run without h2 rows prints no
    // heading either.
    if (lines.empty()) {
        return;
    }
    std::printf(
        "\nHTTP/2 (h2/plain: server CPU per event over cleartext HTTP/2 / over HTTP/1.1 "
        "uncompressed; same N and server)\n%6s %-12s %10s %12s %9s\n",
        "N", "server", "h2 us/ev", "plain us/ev", "h2/plain");
    // Passed as an argument to "%s" rather than as the format itself, so a percent sign in a line
    // is printed as it stands.
    for (const std::string& line : lines) {
        std::printf("%s\n", line.c_str());
    }
}

// As with the streaming table, the widths have to agree with storm_line(), and also with the
// "shared compression" row that main() prints below the storm rows.
std::string storm_header() {
    return format("%-22s %7s %10s %8s %9s %9s %7s %9s %9s %9s %7s %7s", "server", "clients",
                  "CPU ms", "ratio", "reqs ms", "ratio-rq", "wall s", "p50 ms", "p99 ms",
                  "RSS KB/c", "resync", "failed");
}

// `peer_ms`: one compression plus N writes. "ratio-rq" leaves out what the
// same number of connections costs that only ask for /api/health.
std::string storm_line(const StormRun& run, double peer_ms) {
    // A peer cost of 0 gives ratio 0 instead of a division by zero. For example, 500 ms of server
    // CPU against a peer of 50 ms is 10.00; if the bare requests cost 100 ms, ratio-rq is (500 -
    // 100) / 50 = 8.00.
    const double ratio = peer_ms > 0 ? run.cpu_ms / peer_ms : 0;
    // Without a measured cost for the bare requests there is nothing to subtract, so the value is
    // 0 here rather than a repeat of the plain ratio.
    const double without_requests =
        peer_ms > 0 && run.requests_cpu_ms > 0 ? (run.cpu_ms - run.requests_cpu_ms) / peer_ms : 0;
    return format("%-22s %7zu %10.1f %8.2f %9.1f %9s %7.2f %9.1f %9.1f %9.1f %7llu %7zu",
                  run.server.c_str(), run.clients, run.cpu_ms, ratio, run.requests_cpu_ms,
                  ratio_text(without_requests).c_str(), run.wall_s, run.first_ms_p50,
                  run.first_ms_p99, run.rss_kib_per_client,
                  static_cast<unsigned long long>(run.resyncs), run.failed);
}

// The streaming rows as a data file and, with gnuplot, their picture.
void print_plot(const fanout::Options& options, const std::vector<StreamRun>& runs,
                const char* date) {
    const std::string title = format("fanout, %s: %u cores, %.0f frames/s, %.0f-s windows", date,
                                     live::available_cores(), options.rate, options.seconds);
    // The outcome has three cases: data and picture, data alone with the reason why there is no
    // picture, or neither. A missing picture is only reported and does not fail the benchmark.
    const fanout::PlotOutcome plot = fanout::write_plot(runs, options.plot, title, options.gnuplot);
    if (plot.picture_drawn) {
        std::printf("\npicture: %s (data: %s)\n", plot.files.picture.c_str(),
                    plot.files.data.c_str());
    } else if (plot.data_written) {
        std::printf("\ndata: %s; no picture: %s\n", plot.files.data.c_str(), plot.why_not.c_str());
    } else {
        std::printf("\nno data file, no picture: %s\n", plot.why_not.c_str());
    }
}

// Per N and variant, what live-b (another build) sends and costs beside
// live in the same run: bytes per client-minute, CPU per event.
void print_build_comparison(const fanout::Options& options, const std::vector<StreamRun>& runs) {
    // Holds pointers into runs, which stay valid because the vector is not changed while this
    // function works. If the same N and variant ran twice, the later row takes the place of the
    // earlier one.
    std::map<std::pair<std::size_t, fanout::Variant>, const StreamRun*> other;
    for (const StreamRun& run : runs) {
        if (run.server == "live-b" && run.delivered > 0) {
            other[{run.clients, run.variant}] = &run;
        }
    }
    // Without a live-b row that delivered something there is no comparison, so not even the
    // heading is printed.
    if (other.empty()) {
        return;
    }
    std::printf(
        "\nBuilds (live: %s; live-b: %s; bytes per client and minute of the feed, CPU per "
        "event; live / live-b, same N and variant)\n%6s %-7s %13s %15s %8s %10s %10s %8s\n",
        options.live.c_str(), options.live_b.c_str(), "N", "variant", "live B/c-min",
        "live-b B/c-min", "ratio", "live us/ev", "live-b", "ratio");
    // The table follows the live rows, and a row needs both builds to have delivered at its N and
    // variant. The peer is looked up first but read only after the test against end().
    for (const StreamRun& run : runs) {
        const auto peer = other.find({run.clients, run.variant});
        if (run.server != "live" || run.delivered == 0 || peer == other.end()) {
            continue;
        }
        // Both builds are scaled with the same feed rate, so their ratio shows the bytes alone:
        // 120000 for live against 150000 for live-b gives 0.8, and a value below 1 means live
        // sends less.
        const double bytes = fanout::bytes_per_client_minute(run, options.rate);
        const double peer_bytes = fanout::bytes_per_client_minute(*peer->second, options.rate);
        std::printf("%6zu %-7s %13.0f %15.0f %8s %10.2f %10.2f %8s\n", run.clients,
                    fanout::variant_name(run.variant), bytes, peer_bytes,
                    ratio_text(peer_bytes > 0 ? bytes / peer_bytes : 0, 3).c_str(),
                    run.cpu_us_per_event, peer->second->cpu_us_per_event,
                    ratio_text(peer->second->cpu_us_per_event > 0
                                   ? run.cpu_us_per_event / peer->second->cpu_us_per_event
                                   : 0)
                        .c_str());
    }
}

// The streaming rows: each (N, variant) runs every server back to back, so
// that they meet the same machine load.
void run_streaming_phase(const fanout::Options& options, const fanout::Feed& feed,
                         const char* date) {
    // Says once per server, before the first run, that its h2 rows will be skipped; the rows
    // themselves come later in the table with the same words.
    if (std::find(options.variants.begin(), options.variants.end(), fanout::Variant::h2) !=
        options.variants.end()) {
        for (const std::string& server : options.servers) {
            if (!speaks_h2(server)) {
                std::printf("%s: %s\n", server.c_str(), h2_skipped);
            }
        }
    }
    // One row for each N, variant and server, in the order they ran. The ratios need peers from
    // the same list, so the final table is built only when the list is complete.
    std::vector<StreamRun> runs;
    for (std::size_t n : options.clients) {
        for (const fanout::Variant variant : options.variants) {
            for (const std::string& server : options.servers) {
                // Stays null for a combination that can be measured; otherwise it is the text that
                // takes the place of the figures.
                const char* not_applicable = nullptr;
                if (server == "nchan" && variant == fanout::Variant::gzip) {
                    not_applicable = nchan_gzip;
                } else if (variant == fanout::Variant::h2 && !speaks_h2(server)) {
                    not_applicable = h2_skipped;
                }
                if (not_applicable != nullptr) {
                    // A combination that cannot run still gets a row, so the table shows why the
                    // figures are absent instead of leaving a gap.
                    StreamRun skipped;
                    skipped.clients = n;
                    skipped.variant = variant;
                    skipped.server = server;
                    skipped.not_applicable = not_applicable;
                    runs.push_back(skipped);
                    continue;
                }
                // Progress goes to stderr and the report to stdout, so the report can be
                // redirected to a file while the progress stays on the terminal.
                std::fprintf(stderr, "running %s, %zu %s clients...\n", server.c_str(), n,
                             fanout::variant_name(variant));
                runs.push_back(fanout::run_stream(options, feed, server, n, variant));
                // Both ratios are passed as 0 because the floor or nchan may not have run yet at
                // this N and variant; the final table has the real ones.
                std::fprintf(stderr, "%s\n%s\n", stream_header().c_str(),
                             stream_line(runs.back(), 0, 0).c_str());
            }
        }
    }
    // Filled after all the runs, so it does not matter where the floor and nchan stand among the
    // servers. Rows that delivered nothing stay out, as their cost per event would mean nothing.
    CpuByRun floor_cpu;
    CpuByRun nchan_cpu;
    for (const StreamRun& run : runs) {
        if (run.server == "floor" && run.delivered > 0) {
            floor_cpu[{run.clients, run.variant}] = run.cpu_us_per_event;
        }
        if (run.server == "nchan" && run.delivered > 0) {
            nchan_cpu[{run.clients, run.variant}] = run.cpu_us_per_event;
        }
    }
    // Looks up the peer with the same N and variant and returns 0 if there is none or its cost is
    // 0. A server at 6.0 us per event beside a floor at 4.0 gives 1.50; the floor's own row,
    // compared with itself, gives 1.
    const auto ratio_to = [](const CpuByRun& peers, const StreamRun& run) {
        const auto peer = peers.find({run.clients, run.variant});
        return peer != peers.end() && peer->second > 0 ? run.cpu_us_per_event / peer->second : 0.0;
    };
    std::printf(
        "Streaming (ratio: server CPU per event / floor's; /nchan: / nchan's; same N and "
        "variant)\n%s\n",
        stream_header().c_str());
    // Details that would not fit the columns are kept back until the table is complete, then
    // printed below it, one line per measured row.
    std::vector<std::string> notes;
    for (const StreamRun& run : runs) {
        std::printf("%s\n",
                    stream_line(run, ratio_to(floor_cpu, run), ratio_to(nchan_cpu, run)).c_str());
        if (!run.not_applicable.empty()) {
            continue;
        }
        // Only nchan's note carries the publisher's cost: its messages are posted by a thread of
        // this process (NchanPublisher), so that work is in no figure of the nginx server.
        notes.push_back(
            format("%s %zu %s: load %s, %llu events delivered, %llu out of order, "
                   "first delivery p50 %.2f ms, driver read delay p99 %.2f ms, "
                   "window %.1f s with the server on %.2f cores, "
                   "RSS at the end %.0f KB, %.0f bytes per client-minute",
                   run.server.c_str(), run.clients, fanout::variant_name(run.variant),
                   run.load.c_str(), static_cast<unsigned long long>(run.delivered),
                   static_cast<unsigned long long>(run.out_of_order), run.first_p50_ms,
                   run.read_delay_p99_ms, run.window_s, run.server_cores, run.rss_end_kib,
                   fanout::bytes_per_client_minute(run, options.rate)) +
            (run.server == "nchan"
                 ? format(", the driver's publisher %.1f us per frame", run.publisher_us_per_frame)
                 : "") +
            (run.note.empty() ? "" : "; " + run.note));
    }
    std::printf("\n");
    for (const std::string& note : notes) {
        std::printf("  %s\n", note.c_str());
    }
    print_h2_ratios(runs);
    print_build_comparison(options, runs);
    if (!options.plot.empty()) {
        print_plot(options, runs, date);
    }
    // Stdout is fully buffered when it goes to a file or a pipe. Flushing here puts the finished
    // tables out before the next phase starts, so a later abort cannot lose them.
    std::fflush(stdout);
}

}  // namespace

// Checks what the run needs, then runs the chosen phases one after another in this process,
// sharing one feed except for the storm. The exit status is 2 when the options give nothing to run
// with, 1 when a requirement is missing or an exception ends the run, and 0 otherwise.
int main(int argc, char** argv) {
    std::optional<fanout::Options> parsed = fanout::parse_options(argc, argv);
    if (!parsed) {
        return 2;
    }
    fanout::Options& options = *parsed;
    try {
        // A missing nginx or nchan module only takes nchan out of the list, and the other servers
        // still run; the benchmark gives up only if nchan was the last one. The iterator is not
        // used after erase(), which invalidates it.
        auto nchan = std::find(options.servers.begin(), options.servers.end(), "nchan");
        if (nchan != options.servers.end()) {
            if (const auto missing = fanout::nchan_missing(options)) {
                std::printf("nchan: skipped, %s\n", missing->c_str());
                options.servers.erase(nchan);
                if (options.servers.empty()) {
                    std::fprintf(stderr, "fanout: no server left to run\n");
                    return 1;
                }
            }
        }
        std::filesystem::create_directories(options.logs);
        const std::uint64_t open_files = fanout::raise_open_files_limit();
        // The phases run one after another, so the largest single count matters, not the sum. With
        // 1000 and 5000 streaming clients and a storm of 2000 this is 5000.
        std::size_t most =
            std::max({options.storm_clients, options.resume_storm, options.reconnect});
        for (std::size_t n : options.clients) {
            most = std::max(most, n);
        }
        // One descriptor per client plus 64 for everything else the process holds open: 5000
        // clients need a limit of at least 5064. Stopping here is cheaper than having connections
        // fail in the middle of a measurement.
        if (open_files < most + 64) {
            std::fprintf(stderr,
                         "fanout: %zu clients need more than %llu open files (ulimit -Hn)\n", most,
                         static_cast<unsigned long long>(open_files));
            return 1;
        }
        // Kept for the whole run, because the storm phase below builds a second feed from the same
        // recording.
        const replay::Recording recording = load_recording(options);
        const fanout::Feed feed(recording);

        // The text is in UTC and takes 23 characters, well within the buffer. It heads the report
        // and also goes into the plot's title, so both carry the same start time.
        std::time_t now = std::time(nullptr);
        char date[64];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
        std::printf("fanout, %s\n%s\n", date, options.command_line.c_str());
        std::printf(
            "%u cores available (of %u), open files %llu, load %s; %.0f frames/s, windows of "
            "%.0f s, state %zu bytes, %zu frames in the loop\n",
            live::available_cores(), std::thread::hardware_concurrency(),
            static_cast<unsigned long long>(open_files), fanout::load_average().c_str(),
            options.rate, options.seconds, feed.state_size(), feed.frame_count());
        std::printf("server logs in %s\n\n", options.logs.c_str());
        // Puts the heading out before the phases start writing their progress to stderr.
        std::fflush(stdout);

        // Each phase is switched by its own option: a false flag, an empty list or a count of 0
        // leaves it out.
        if (options.streaming) {
            run_streaming_phase(options, feed, date);
        }
        if (!options.topic_sets.empty()) {
            fanout::run_topics_phase(options, feed);
        }
        if (options.resume_storm > 0) {
            fanout::run_resume_phase(options, feed);
        }
        if (options.reconnect > 0) {
            fanout::run_reconnect_phase(options, feed);
        }

        if (options.storm_clients > 0) {
            // The storm has a feed of its own whose state size is set by an option in KiB: 300
            // becomes 307200 bytes. The other phases keep the feed built from the recording alone.
            const fanout::Feed storm_feed(recording, options.storm_state_kib * 1024);
            // The results wait here because their ratios need the peer's cost, which is measured
            // only after the last server has finished.
            std::vector<StormRun> storms;
            for (const std::string& server : options.servers) {
                std::fprintf(stderr, "reconnect storm: %s, %zu gzip clients...\n", server.c_str(),
                             options.storm_clients);
                storms.push_back(
                    fanout::run_storm(options, storm_feed, server, options.storm_clients));
            }
            // The peer: the same "initial" event compressed once, then the same
            // bytes written to every connection.
            auto message = client::message::parse(storm_feed.subscription_reply());
            const std::string text = live::feed::sse_event(*message);
            const fanout::SharedCompressionCost peer =
                fanout::measure_shared_compression(text, options.storm_clients);
            // The base of the storm ratios: 4 ms to compress once and 16 ms to write to every
            // client make 20 ms, so a server that spent 60 ms shows a ratio of 3.00.
            const double peer_ms = peer.compress_ms + peer.writes_ms;

            std::printf(
                "\nReconnect storm: %zu gzip clients at once, state %zu bytes (initial event %zu "
                "bytes, %zu gzipped), feed %s\n(ratio: server CPU / one compression plus %zu "
                "writes of it, measured in process; reqs ms: server CPU for as many connections "
                "at once that only ask for /api/health; ratio-rq: the storm less that, / the "
                "same)\n%s\n",
                options.storm_clients, storm_feed.state_size(), peer.text_bytes,
                peer.compressed_bytes,
                options.storm_feed ? "running" : "quiet (one frame every 10 s)",
                options.storm_clients, storm_header().c_str());
            for (const StormRun& run : storms) {
                std::printf("%s\n", storm_line(run, peer_ms).c_str());
            }
            // The reference row stands under the storm rows in the same first columns, with ratio
            // 1.00 by definition. If not every byte arrived, the row says so, since the write time
            // then covers less than the full work.
            std::printf("%-22s %7zu %10.1f %8.2f   (compress %.1f ms + writes %.1f ms%s)\n",
                        "shared compression", options.storm_clients, peer_ms, 1.0, peer.compress_ms,
                        peer.writes_ms, peer.complete ? "" : ", NOT every byte arrived");
            std::printf("\n");
            for (const StormRun& run : storms) {
                // The string built from "; " and the note is a temporary, but it lives until the
                // end of the whole printf call, so its c_str() is still valid when it is printed.
                std::printf("  %s storm: load %s%s%s\n", run.server.c_str(), run.load.c_str(),
                            run.server == "nchan"
                                ? "; the initial event went uncompressed (nchan's "
                                  "stream bypasses nginx's gzip filter)"
                                : "",
                            run.note.empty() ? "" : ("; " + run.note).c_str());
            }
        }
        // Printed to be held against the load in the heading: a large difference hints that
        // something else was using the machine.
        std::printf("load at the end %s\n", fanout::load_average().c_str());
    } catch (const std::exception& e) {
        // Whatever a phase throws ends the run here; tables that were already printed stay in the
        // output.
        std::fprintf(stderr, "fanout: %s\n", e.what());
        return 1;
    }
    return 0;
}
