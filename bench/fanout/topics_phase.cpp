/*
 * Runs the same clients on the whole feed and on K topic selections, then prints what the
 * selections change in CPU and bytes. All runs are done first and gathered in one list; the tables
 * are made from that list afterwards, because each row is set against other runs with the same
 * client count and variant. Runs that delivered nothing serve neither as a row of figures nor as a
 * base for a ratio. Progress goes to stderr and the report to stdout.
 */
#include "topics_phase.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "report_format.hpp"
#include "runs.hpp"
#include "topic_sets.hpp"

namespace fanout {

namespace {

// One run of the phase: K selections, or none for the whole feed.
struct TopicRun {
    std::size_t sets = 0;  // 0: the whole feed
    StreamRun run;
};

// sets must be above zero, as it divides below, and no larger than selections.size().
// run_topics_phase() sees to both: it calls this only for sets > 0 and chooses as many selections
// as the largest count needs.
StreamSetup setup_for(const std::vector<Selection>& selections, std::size_t clients,
                      std::size_t sets) {
    StreamSetup setup;
    setup.label = "-topics-" + std::to_string(sets);
    // Past the relay's default of 64 sets, as many as the run needs.
    setup.environment["LIVE_MAX_TOPIC_SETS"] = std::to_string(std::max<std::size_t>(64, sets));
    setup.clients.resize(clients);
    for (std::size_t i = 0; i < clients; ++i) {
        // Ten clients over four sets gives groups 0 and 1 three clients each and groups 2 and 3
        // two each. With more sets than clients, the last selections have no client.
        setup.clients[i].group = i % sets;
        // A run uses the first selections of the list, so selection 0 is the same in a run of one
        // set and in a run of eight.
        setup.clients[i].topics = topics_query(selections[i % sets]);
    }
    return setup;
}

std::string sets_text(std::size_t sets) {
    return sets == 0 ? std::string("whole") : std::to_string(sets);
}

}  // namespace

void run_topics_phase(const Options& options, const Feed& feed) {
    const std::vector<std::string> topics = feed.topics();
    // options.topic_sets must hold at least one count, since the result of max_element is read at
    // once.
    const std::size_t most =
        *std::max_element(options.topic_sets.begin(), options.topic_sets.end());
    // Chosen once for all runs, and before the first of them: a count the feed's topics cannot
    // supply throws here and not after minutes of measuring.
    const std::vector<Selection> selections = choose_selections(topics, most);

    std::vector<TopicRun> runs;
    for (const std::size_t n : options.clients) {
        for (const Variant variant : options.variants) {
            // The 0 in front puts the whole-feed run right before the selection runs it is
            // compared with.
            std::vector<std::size_t> counts{0};
            counts.insert(counts.end(), options.topic_sets.begin(), options.topic_sets.end());
            for (const std::size_t sets : counts) {
                std::fprintf(
                    stderr, "topic selection: live, %zu %s clients, %s...\n", n,
                    variant_name(variant),
                    sets == 0 ? "the whole feed" : (std::to_string(sets) + " selections").c_str());
                StreamSetup setup;
                if (sets > 0) {
                    setup = setup_for(selections, n, sets);
                } else {
                    // Nothing else is set: with no client entries, no client is given a topics
                    // parameter here.
                    setup.label = "-topics-whole";
                }
                runs.push_back({sets, run_stream(options, feed, "live", n, variant, setup)});
            }
        }
    }

    std::printf(
        "\nTopic selection (live; N clients spread over K selections, client i asking for "
        "selection i mod K; whole: the same clients without a topics parameter; same N and "
        "variant, run back to back)\nselections of this feed's %zu topics (each holds %s, "
        "which carries the stamps):\n",
        topics.size(), std::string(stamp_topic).c_str());
    for (std::size_t i = 0; i < selections.size(); ++i) {
        // The number printed here is the one the # column of the second table refers to.
        std::printf("  #%-3zu %2zu topics: %s\n", i, selections[i].size(),
                    describe(selections[i], topics).c_str());
    }
    std::printf("%6s %-7s %5s %10s %7s %7s %8s %8s %6s %11s %7s %7s %7s\n", "N", "variant", "sets",
                "CPU us/ev", "/whole", "/1 set", "p50 ms", "p99 ms", "lost", "B/c-min", "/whole",
                "resync", "failed");
    // The whole feed's and one selection's figures, by N and variant.
    std::map<std::pair<std::size_t, Variant>, const StreamRun*> whole;
    // Both maps point into runs, so runs must not grow from here on.
    std::map<std::pair<std::size_t, Variant>, const StreamRun*> one;
    for (const TopicRun& r : runs) {
        // A run without deliveries has no figures to divide by and is kept out. If a count of 1
        // was asked for twice, the later run is the one that stays.
        if (r.run.delivered > 0 && (r.sets == 0 || r.sets == 1)) {
            (r.sets == 0 ? whole : one)[{r.run.clients, r.run.variant}] = &r.run;
        }
    }
    // The result 0 stands for no ratio: the peer is absent or its figure is not above zero.
    // Otherwise 6 us against a peer's 4 us gives 1.5. figure picks the value to read from the
    // peer, so CPU and bytes share this.
    const auto ratio = [](double value, const StreamRun* peer, auto figure) {
        return peer != nullptr && figure(*peer) > 0 ? value / figure(*peer) : 0.0;
    };
    const auto cpu = [](const StreamRun& run) { return run.cpu_us_per_event; };
    const double rate = options.rate;
    const auto bytes = [rate](const StreamRun& run) { return bytes_per_client_minute(run, rate); };
    std::vector<std::string> notes;
    for (const TopicRun& r : runs) {
        const StreamRun& run = r.run;
        const auto key = std::make_pair(run.clients, run.variant);
        // count() comes first because operator[] would add an empty entry for a missing key.
        const StreamRun* w = whole.count(key) != 0 ? whole[key] : nullptr;
        const StreamRun* o = one.count(key) != 0 ? one[key] : nullptr;
        // Shows the run's note in place of figures, and adds no line to notes.
        if (run.delivered == 0) {
            std::printf("%6zu %-7s %5s   no update delivered: %s\n", run.clients,
                        variant_name(run.variant), sets_text(r.sets).c_str(), run.note.c_str());
            continue;
        }
        // A whole-feed row is its own base in the two /whole columns. Its "/1 set" column is
        // handed 0, the value for no ratio, because that column compares selections with each
        // other.
        std::printf("%6zu %-7s %5s %10.2f %7s %7s %8.2f %8.2f %6llu %11.0f %7s %7llu %7zu\n",
                    run.clients, variant_name(run.variant), sets_text(r.sets).c_str(),
                    run.cpu_us_per_event,
                    ratio_text(ratio(run.cpu_us_per_event, w, cpu), 3).c_str(),
                    ratio_text(r.sets > 0 ? ratio(run.cpu_us_per_event, o, cpu) : 0, 3).c_str(),
                    run.p50_ms, run.p99_ms, static_cast<unsigned long long>(run.lost), bytes(run),
                    ratio_text(ratio(bytes(run), w, bytes), 3).c_str(),
                    static_cast<unsigned long long>(run.resyncs), run.failed);
        // Held back until both tables are out, so that these long lines do not break up the rows.
        notes.push_back(format("%zu %s %s: load %s, %llu events delivered, %llu out of order, "
                               "window %.1f s with the server on %.2f cores, RSS KB/c %.1f",
                               run.clients, variant_name(run.variant), sets_text(r.sets).c_str(),
                               run.load.c_str(), static_cast<unsigned long long>(run.delivered),
                               static_cast<unsigned long long>(run.out_of_order), run.window_s,
                               run.server_cores, run.rss_kib_per_client) +
                        (run.note.empty() ? "" : "; " + run.note));
    }
    std::printf(
        "\nBy selection (bytes per client and minute of the feed, window bytes of the selection's "
        "clients; /whole: over the whole feed's, same N and variant)\n%6s %-7s %5s %4s %8s %11s "
        "%7s\n",
        "N", "variant", "sets", "#", "clients", "B/c-min", "/whole");
    for (const TopicRun& r : runs) {
        const StreamRun& run = r.run;
        // The whole feed has no selections to split by, and a run without deliveries has no bytes
        // worth comparing.
        if (r.sets == 0 || run.delivered == 0) {
            continue;
        }
        const auto key = std::make_pair(run.clients, run.variant);
        const StreamRun* w = whole.count(key) != 0 ? whole[key] : nullptr;
        // A group is the selection's index, as setup_for() dealt them out by i mod K.
        for (std::size_t group = 0; group < run.group_clients.size(); ++group) {
            // The selection's own rate is set against the average client of the whole-feed run, so
            // 0.25 in the last column means a quarter of the full feed's bytes.
            const double b = group_bytes_per_client_minute(run, group, rate);
            std::printf("%6zu %-7s %5zu %4zu %8zu %11.0f %7s\n", run.clients,
                        variant_name(run.variant), r.sets, group, run.group_clients[group], b,
                        ratio_text(ratio(b, w, bytes), 3).c_str());
        }
    }
    std::printf("\n");
    for (const std::string& note : notes) {
        std::printf("  %s\n", note.c_str());
    }
    // stdout is buffered in full when it goes to a file or pipe; the flush gets the report out
    // before whatever follows.
    std::fflush(stdout);
}

}  // namespace fanout
