#include "runs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "client_pool.hpp"
#include "clock.hpp"
#include "nchan.hpp"
#include "process.hpp"
#include "test_support/loopback_socket.hpp"
#include "upstream.hpp"

namespace fanout {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class T>
double percentile(std::vector<T>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return static_cast<double>(values[at]);
}

bool accepting(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Polls the clients (or sleeps) until done() or the limit; false on the limit.
bool wait_until(const std::function<bool()>& done, Clock::duration limit,
                ClientPool* pool = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        if (pool != nullptr) {
            pool->poll(10);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return true;
}

void keep_polling(ClientPool& pool, Clock::duration duration) {
    wait_until([] { return false; }, duration, &pool);
}

std::size_t error_lines(const std::string& log) {
    std::ifstream in(log);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        // The relay's and the floor's ERROR lines; nginx's [error] and worse.
        bool error = line.find("ERROR") != std::string::npos;
        for (const char* level : {"[error]", "[crit]", "[alert]", "[emerg]"}) {
            error = error || line.find(level) != std::string::npos;
        }
        count += error ? 1 : 0;
    }
    return count;
}

// A server under test with its own upstream, started and subscribed.
struct Stage {
    Stage(const Options& options, const Feed& feed, const std::string& server,
          const std::string& name)
        : upstream(feed, options.rate, static_cast<std::size_t>(options.rate * 3600) + 1000),
          port(live::test::free_loopback_port()),
          log(options.logs + "/" + name + ".log") {
        if (server == "nchan") {
            start_nchan(options, name);
        } else {
            std::map<std::string, std::string> environment{
                {"WS_URL",
                 "ws://127.0.0.1:" + std::to_string(upstream.port()) + "/signalr/connect"},
                {"LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                {"ORIGIN", "http://localhost:8080"},
                {"LIVE_LOG", "warn"},
                {"NO_COLOR", "1"},
            };
            if (server == "live-metrics") {
                environment["METRICS_ADDRESS"] =
                    "127.0.0.1:" + std::to_string(live::test::free_loopback_port());
            }
            child =
                start_server({server == "floor" ? options.floor : options.live}, environment, log);
        }
        // The relay pauses 3 s before its first upstream connection.
        ready = wait_until(
            [&] {
                return upstream.subscriptions() > 0 && upstream.sent() >= 3 && accepting(port) &&
                       (!publisher || publisher->published() >= 2);
            },
            20s);
        if (!ready) {
            note = child->running() ? "the server did not subscribe in 20 s" : "the server exited";
        }
    }

    // nginx in a directory of its own under the logs, started by hand (no
    // system service), and the publisher that feeds it.
    void start_nchan(const Options& options, const std::string& name) {
        NchanSetup setup;
        setup.directory = options.logs + "/" + name;
        setup.port = port;
        setup.workers = nchan_workers;
        setup.open_files = raise_open_files_limit();
        setup.buffered_messages = static_cast<std::size_t>(options.rate * 3600) + 1100;
        std::filesystem::create_directories(setup.directory);
        const std::string config = setup.directory + "/nginx.conf";
        std::ofstream(config) << nchan_config(options, setup);
        error_log = setup.directory + "/error.log";
        child = start_server({options.nginx, "-p", setup.directory, "-c", config, "-e", error_log,
                              "-g", "daemon off;"},
                             {}, log);
        publisher = std::make_unique<NchanPublisher>(upstream.port(), port);
    }

    std::string problems() {
        std::string text = note;
        if (!child->running()) {
            text += (text.empty() ? "" : "; ") + std::string("the server exited");
        }
        if (upstream.subscriptions() > 1) {
            text += (text.empty() ? "" : "; ") + std::to_string(upstream.subscriptions() - 1) +
                    " upstream reconnects";
        }
        for (const std::string& file : {log, error_log}) {
            if (const std::size_t errors = file.empty() ? 0 : error_lines(file)) {
                text +=
                    (text.empty() ? "" : "; ") + std::to_string(errors) + " error lines in " + file;
            }
        }
        if (publisher && !publisher->error().empty()) {
            text += (text.empty() ? "" : "; ") + publisher->error();
        }
        return text;
    }

    Upstream upstream;
    std::uint16_t port;
    std::string log;
    std::string error_log;  // nginx's own
    std::unique_ptr<Child> child;
    // Declared after the child: it stops before nginx does.
    std::unique_ptr<NchanPublisher> publisher;
    bool ready = false;
    std::string note;
};

std::string name_of(const std::string& server, std::size_t clients, Variant variant) {
    return server + "-" + std::to_string(clients) + "-" + variant_name(variant);
}

}  // namespace

StreamRun run_stream(const Options& options, const Feed& feed, const std::string& server,
                     std::size_t clients, Variant variant) {
    StreamRun run;
    run.clients = clients;
    run.variant = variant;
    run.server = server;
    run.load = load_average();
    Stage stage(options, feed, server, name_of(server, clients, variant));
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
    const auto connect_limit = 30s + std::chrono::milliseconds(40 * clients);
    const bool connected = wait_until(
        [&] {
            const std::size_t done = pool.ready() + pool.failed();
            const std::size_t in_progress = pool.opened() - done;
            if (pool.opened() < clients && in_progress < options.batch) {
                pool.open(std::min(options.batch - in_progress, clients - pool.opened()));
            }
            return done >= clients || !child.running();
        },
        connect_limit, &pool);
    const std::int64_t rss_connected = rss_kib(child);
    const std::int64_t cpu_connected = cpu_ns(child);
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
    keep_polling(pool, 20ms);
    std::uint64_t last = upstream.sent() - 1;
    if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
        run.note = "clients still behind the feed 30 s after it paused, before the window";
    }
    keep_polling(pool, 100ms);
    const std::uint64_t first = upstream.sent();
    const std::int64_t cpu_start = cpu_ns(child);
    const std::uint64_t bytes_start = pool.bytes_read();
    const std::int64_t driver_start = thread_cpu_ns();
    const std::int64_t publisher_start = stage.publisher ? stage.publisher->cpu_ns() : 0;
    const auto window_start = Clock::now();
    pool.start_window(first);
    upstream.pause(false);

    keep_polling(pool, std::chrono::milliseconds(static_cast<long>(options.seconds * 1000)));

    upstream.pause(true);
    keep_polling(pool, 20ms);
    last = upstream.sent() - 1;
    pool.end_window(last);
    if (!wait_until([&] { return pool.caught_up(last); }, 30s, &pool)) {
        run.note += (run.note.empty() ? "" : "; ") +
                    std::string("not every client received the window's last frame within 30 s");
    }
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
    const double delivered = std::max<double>(1, static_cast<double>(counts.delivered));
    run.cpu_us_per_event = static_cast<double>(cpu_end - cpu_start) / 1e3 / delivered;
    run.server_cores = static_cast<double>(cpu_end - cpu_start) / 1e9 / run.window_s;
    run.driver_us_per_event = static_cast<double>(driver_end - driver_start) / 1e3 / delivered;
    run.bytes_per_event = static_cast<double>(bytes_end - bytes_start) / delivered;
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

namespace {

// The server's CPU in ms for `clients` connections at once, each asking for
// /api/health and closing once answered; nothing when the answers did not all
// come within 30 s.
std::optional<double> requests_cpu_ms(Child& child, std::uint16_t port, std::size_t clients) {
    constexpr std::string_view request =
        "GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    const std::int64_t cpu_before = cpu_ns(child);
    const auto deadline = Clock::now() + 30s;
    std::vector<std::unique_ptr<live::test::LoopbackSocket>> sockets;
    sockets.reserve(clients);
    try {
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
    auto owned_pool = std::make_unique<ClientPool>(stage.port, Variant::gzip, stage.upstream);
    ClientPool& pool = *owned_pool;
    std::this_thread::sleep_for(500ms);
    if (!options.storm_feed) {
        stage.upstream.pause(true);
        std::this_thread::sleep_for(100ms);
    }

    const std::int64_t rss_before = rss_kib(child);
    const std::int64_t cpu_before = cpu_ns(child);
    const auto start = Clock::now();
    pool.open(clients);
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
    owned_pool.reset();
    std::this_thread::sleep_for(500ms);  // the server closes the storm's connections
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
