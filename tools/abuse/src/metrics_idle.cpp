// Idle connections to the metrics listener, opened at once and left silent,
// while another address scrapes: the listener should cap what one address
// holds and close idle connections soon, so that a scraper is never kept out.
#include <fmt/core.h>

#include "attacks.hpp"
#include "watch.hpp"

namespace abuse {

namespace {

constexpr auto scrape_every = std::chrono::milliseconds(250);
constexpr auto scrape_limit = std::chrono::seconds(3);

}  // namespace

Observations metrics_idle(const Target& target, const Attacker& attacker) {
    const auto start = Clock::now();
    const auto until = start + attacker.seconds;
    std::vector<Watched> idle;
    idle.reserve(attacker.count);
    std::size_t failed = 0;
    for (std::size_t i = 0;
         i < attacker.count && Clock::now() < until && attacker.go_on() && !attacker.held_back();
         ++i) {
        Watched c;
        c.socket = connect_from(target.metrics_port, attacker.source(i));
        if (!c.socket) {
            ++failed;
            continue;
        }
        idle.push_back(std::move(c));
    }
    const std::string scrape = get_request("/metrics");
    std::vector<int> statuses;
    std::string first = "none made";
    std::optional<double> first_served;
    const auto all_closed = [&idle] {
        return std::all_of(idle.begin(), idle.end(),
                           [](const Watched& c) { return c.closed_after.has_value(); });
    };
    while (Clock::now() < until && attacker.go_on() && !(first_served && all_closed())) {
        const Exchange e = exchange(target.metrics_port, attacker.bystander, scrape, scrape_limit);
        if (statuses.empty()) {
            first = e.describe();
        }
        if (e.statuses.empty()) {
            statuses.push_back(0);
        } else {
            statuses.push_back(e.statuses.front());
            if (e.statuses.front() == 200 && !first_served) {
                first_served = seconds_since(start);
            }
        }
        watch(idle, Reading::read, start, std::min(until, Clock::now() + scrape_every),
              attacker.go_on);
    }
    const auto watched = Clock::now() - start;
    // From the idle connections' own address, while those still open stay.
    const Exchange own = exchange(target.metrics_port, attacker.source(0), scrape, scrape_limit);
    Observations seen;
    seen.push_back(
        fmt::format("{} idle connections to the metrics listener from {} address(es) "
                    "({} failed to connect)",
                    idle.size(), std::min(attacker.sources.size(), attacker.count), failed));
    seen.push_back(fmt::format(
        "scrapes from {}: the first {}; {}; all: {} (0: no answer)", attacker.bystander, first,
        first_served ? fmt::format("the first 200 after {:.1f} s", *first_served)
                     : std::string("never 200"),
        tally(statuses)));
    seen.push_back(describe_answers(idle) + " on the idle connections");
    seen.push_back(describe_closes(idle, watched));
    seen.push_back(
        fmt::format("a scrape from {} at the end: {}", attacker.source(0), own.describe()));
    return seen;
}

}  // namespace abuse
