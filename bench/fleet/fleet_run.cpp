#include "fleet_run.hpp"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "feed.hpp"
#include "fleet/nats_link.hpp"
#include "nats_server.hpp"
#include "process.hpp"
#include "replay/generate.hpp"
#include "stop_signal.hpp"
#include "test_support/proc_stats.hpp"
#include "upstream.hpp"

namespace fleetbench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto start_limit = 30s;
constexpr auto catch_up_limit = 30s;

// Polls the clients (or sleeps) until done() or the limit; false at the limit.
bool wait_until(const std::function<bool()>& done, Clock::duration limit, Crowd* crowd = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        check_stop();
        if (Clock::now() > deadline) {
            return false;
        }
        if (crowd != nullptr) {
            crowd->poll(10);
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    return true;
}

void keep_polling(Crowd& crowd, Clock::duration duration) {
    wait_until([] { return false; }, duration, &crowd);
}

double seconds_of(std::int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// Ticks of the CPUs this program may run on, busy and in all, from
// /proc/stat: what every process on them used, ours and any other's.
struct CpuTicks {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

CpuTicks cpu_ticks() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    CpuTicks ticks;
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        int cpu = -1;
        if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE ||
            !CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        std::istringstream fields(line.substr(line.find(' ')));
        std::vector<std::uint64_t> values;
        for (std::uint64_t value = 0; fields >> value;) {
            values.push_back(value);
        }
        // user nice system idle iowait irq softirq steal (guest time is in user)
        for (std::size_t i = 0; i < values.size() && i < 8; ++i) {
            ticks.total += values[i];
            ticks.busy += i == 3 || i == 4 ? 0 : values[i];
        }
    }
    return ticks;
}

// The instances' CPU, the NATS server's and this program's at one moment.
struct CpuMark {
    std::vector<std::int64_t> instances;
    std::int64_t nats = 0;
    std::int64_t driver = 0;
    CpuTicks cpus;
};

CpuMark cpu_mark(const std::vector<Instance*>& instances, NatsServer& nats) {
    CpuMark mark;
    for (Instance* instance : instances) {
        mark.instances.push_back(fanout::cpu_ns(instance->child()));
    }
    mark.nats = fanout::cpu_ns(nats.child());
    mark.driver = live::test::cpu_time_ns(::getpid());
    mark.cpus = cpu_ticks();
    return mark;
}

// Connects `clients` to each instance, both at once, at most `batch` in
// progress in all; false when not all of them had their "initial" in time.
bool connect_all(Crowd& crowd, const Options& options) {
    const std::size_t per_group = std::max<std::size_t>(1, options.batch / crowd.groups());
    const auto limit = 30s + std::chrono::milliseconds(40 * options.clients * crowd.groups());
    return wait_until(
        [&] {
            bool done = true;
            for (std::size_t g = 0; g < crowd.groups(); ++g) {
                const std::size_t settled = crowd.ready(g) + crowd.failed(g);
                const std::size_t in_progress = crowd.opened(g) - settled;
                if (crowd.opened(g) < options.clients && in_progress < per_group) {
                    crowd.open(
                        g, std::min(per_group - in_progress, options.clients - crowd.opened(g)));
                }
                done = done && settled >= options.clients;
            }
            return done;
        },
        limit, &crowd);
}

// Waits until the holder has written the fleet's first snapshot, read with
// the relay's own link to the servers. An instance that starts before it
// finds nothing to start from and asks the holder for a fresh upstream
// connection: that start-up, not the steady flow, would be measured.
bool wait_for_snapshot(const std::string& nats_url, Clock::duration limit) {
    live::fleet::FleetSettings settings;
    settings.servers = {nats_url};
    live::fleet::LinkOptions link_options;
    link_options.instance = "fleet-bench";
    auto opened = live::fleet::NatsLink::open(settings, std::move(link_options));
    if (!opened) {
        throw std::runtime_error("cannot use the NATS server: " + opened.error());
    }
    live::fleet::NatsLink& link = **opened;
    bool prepared = false;
    return wait_until(
        [&] {
            prepared = prepared || link.prepare().has_value();
            if (!prepared) {
                return false;
            }
            auto stored = link.snapshot();
            return stored && stored->has_value();
        },
        limit);
}

}  // namespace

RunResult run_fleet(const Options& options) {
    RunResult result;
    result.load_before = fanout::load_average();
    std::filesystem::create_directories(options.logs);
    fanout::raise_open_files_limit();

    replay::GenerateOptions generate;
    generate.seed = options.seed;
    generate.duration = std::chrono::seconds(60);
    generate.frames_per_second = options.rate;
    const fanout::Feed feed(replay::generate_session(generate));
    result.state_bytes = feed.state_size();
    // Every frame the run can send, with ten minutes to spare.
    const auto capacity =
        static_cast<std::size_t>(options.rate * (options.warm_up + options.seconds + 600)) + 1000;
    fanout::Upstream upstream(feed, options.rate, capacity);

    result.nats_log_path = options.logs + "/nats-server.log";
    NatsServer nats(options.nats_server, result.nats_log_path);
    const std::map<std::string, std::string> environment{
        {"WS_URL", "ws://127.0.0.1:" + std::to_string(upstream.port()) + "/signalr/connect"},
        {"ORIGIN", "http://localhost:8080"},
        {"LIVE_LOG", "info"},
        {"NO_COLOR", "1"},
        {"LIVE_NATS_URL", nats.url()},
        {"LIVE_FLEET", "live"},
        {"LIVE_RESUME", "on"},
    };

    // The first instance finds the lease free and takes the upstream; the
    // second finds it held and follows.
    auto holder =
        std::make_unique<Instance>(options.live, environment, options.logs + "/holder.log");
    if (!wait_until(
            [&] {
                return upstream.subscriptions() > 0 && upstream.sent() >= 3 && holder->has_state();
            },
            start_limit)) {
        throw std::runtime_error(
            "the first instance did not subscribe to the upstream and serve "
            "its state within 30 s; its log: " +
            holder->log());
    }
    if (!wait_for_snapshot(nats.url(), start_limit)) {
        throw std::runtime_error("the holder wrote no snapshot within 30 s; its log: " +
                                 holder->log());
    }
    auto follower =
        std::make_unique<Instance>(options.live, environment, options.logs + "/follower.log");
    if (!wait_until([&] { return follower->has_state(); }, start_limit)) {
        throw std::runtime_error(
            "the second instance did not serve the fleet's state within 30 s; "
            "its log: " +
            follower->log());
    }
    const std::vector<Instance*> instances{holder.get(), follower.get()};

    auto crowd = std::make_unique<Crowd>(
        std::vector<std::uint16_t>{holder->port(), follower->port()}, options.gzip, upstream);
    // Connecting with the feed (nearly) quiet: every client starts from the
    // same state, and the window starts with every client streaming.
    upstream.pause(true);
    if (!connect_all(*crowd, options)) {
        result.notes.push_back("not every client had its initial event in time");
    }
    upstream.pause(false);
    keep_polling(*crowd, std::chrono::milliseconds(static_cast<long>(options.warm_up * 1000)));

    // The window is framed by pauses of the feed, so that the CPU times
    // between them are those of the window's frames.
    upstream.pause(true);
    keep_polling(*crowd, 20ms);
    std::uint64_t last = upstream.sent() - 1;
    if (!wait_until([&] { return crowd->caught_up(last); }, catch_up_limit, crowd.get())) {
        result.notes.push_back("clients still behind 30 s after the warm-up");
    }
    keep_polling(*crowd, 100ms);
    const std::uint64_t first = upstream.sent();
    const CpuMark before = cpu_mark(instances, nats);
    const auto window_start = Clock::now();
    crowd->start_window(first);
    upstream.pause(false);
    keep_polling(*crowd, std::chrono::milliseconds(static_cast<long>(options.seconds * 1000)));
    upstream.pause(true);
    keep_polling(*crowd, 20ms);
    last = upstream.sent() - 1;
    crowd->end_window(last);
    if (!wait_until([&] { return crowd->caught_up(last); }, catch_up_limit, crowd.get())) {
        result.notes.push_back("not every client received the window's last frame within 30 s");
    }
    result.window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
    const CpuMark after = cpu_mark(instances, nats);
    result.window_frames = last >= first ? last - first + 1 : 0;
    result.upstream_subscriptions = upstream.subscriptions();
    result.mismatched_ids = crowd->mismatched_ids();
    result.nats_cpu_s = seconds_of(after.nats - before.nats);
    result.driver_cpu_s = seconds_of(after.driver - before.driver);
    const std::uint64_t ticks = after.cpus.total - before.cpus.total;
    result.cpus_busy = ticks > 0 ? static_cast<double>(after.cpus.busy - before.cpus.busy) /
                                       static_cast<double>(ticks)
                                 : 0;
    const char* roles[] = {"holder", "follower"};
    for (std::size_t i = 0; i < instances.size(); ++i) {
        InstanceResult instance;
        instance.role = roles[i];
        instance.clients = crowd->result(i);
        instance.cpu_s = seconds_of(after.instances[i] - before.instances[i]);
        instance.log_path = instances[i]->log();
        if (!instances[i]->child().running()) {
            result.notes.push_back("the " + instance.role + " exited during the run");
        }
        result.instances.push_back(std::move(instance));
    }
    result.load_after = fanout::load_average();

    // The clients go first, then the follower (so that it does not take the
    // lease over), then the holder; the logs are read once they are stopped,
    // so that what the stop logs counts too.
    crowd.reset();
    follower.reset();
    holder.reset();
    for (InstanceResult& instance : result.instances) {
        instance.log = scan_log(instance.log_path);
    }
    result.nats_log = scan_log(result.nats_log_path);
    return result;
}

}  // namespace fleetbench
