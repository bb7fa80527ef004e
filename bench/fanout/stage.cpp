/*
 * Brings up a server with its own upstream and supplies the bounded waits that runs are built
 * from. The Stage constructor picks a free port, starts the server (nginx and a publisher for
 * nchan), and waits until frames flow and the port accepts connections. It does not throw when
 * that wait runs out: `ready` stays false and `note` holds the reason, so callers test `ready`
 * first and ask problems() for the text. The waits share wait_until, which also drives the client
 * pool, since clients make progress only while they are polled.
 */
#include "stage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support/loopback_socket.hpp"

namespace fanout {

using namespace std::chrono_literals;

namespace {

// Probes with a real connection that is closed at once. A refused connection gives false, and so
// does a failed socket(), because connect then fails on the bad descriptor.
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

// Counts lines, not markers, so a line with two of them counts once. A file that cannot be opened
// gives 0.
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

// Returns a reference into options, which must outlive its use. Other names, such as
// "live-metrics", fall through to the executable in options.live.
const std::string& executable_of(const Options& options, const std::string& server) {
    if (server == "floor") {
        return options.floor;
    }
    return server == "live-b" ? options.live_b : options.live;
}

}  // namespace

// done() is asked before the clock, so a condition that already holds succeeds even with a limit
// of zero. The clock is looked at between rounds only, so a wait can overrun its limit by one poll
// or sleep.
bool wait_until(const std::function<bool()>& done, Clock::duration limit, ClientPool* pool) {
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

// The condition is never true, so the wait runs to its limit, and its false result means nothing
// here.
void keep_polling(ClientPool& pool, Clock::duration duration) {
    wait_until([] { return false; }, duration, &pool);
}

// Counts from what the pool already holds, so it can add to earlier clients. The limit grows with
// the number of plans: 1000 of them have 30 s + 40 s = 70 s.
bool connect_all(ClientPool& pool, const std::vector<ClientPlan>& plans, std::size_t batch,
                 Child& child) {
    const std::size_t clients = plans.size();
    const std::size_t base = pool.opened();
    const std::size_t ready_before = pool.ready() + pool.failed();
    const auto limit = 30s + std::chrono::milliseconds(40 * clients);
    return wait_until(
        [&] {
            // The condition itself opens connections, topping up to `batch` each round. With 120
            // plans and a batch of 50, the first round opens 50; once 20 are done, 30 are in
            // progress and min(20, 70) = 20 more are opened. The subtraction is unsigned, so
            // `done` must not pass `opened`.
            const std::size_t opened = pool.opened() - base;
            const std::size_t done = pool.ready() + pool.failed() - ready_before;
            const std::size_t in_progress = opened - done;
            if (opened < clients && in_progress < batch) {
                const std::size_t more = std::min(batch - in_progress, clients - opened);
                pool.open(std::vector<ClientPlan>(
                    plans.begin() + static_cast<std::ptrdiff_t>(opened),
                    plans.begin() + static_cast<std::ptrdiff_t>(opened + more)));
            }
            // A server that is gone also ends the wait with true, so the caller has to look at
            // pool.ready() as well.
            return done >= clients || !child.running();
        },
        limit, &pool);
}

Stage::Stage(const Options& options, const Feed& feed, const std::string& server,
             const std::string& name, const std::map<std::string, std::string>& environment)
    : upstream(feed, options.rate, static_cast<std::size_t>(options.rate * 3600) + 1000),
      port(live::test::free_loopback_port()),
      log(options.logs + "/" + name + ".log") {
    if (server == "nchan") {
        start_nchan(options, name);
    } else {
        // Later assignments replace earlier ones, so `environment`, applied last, can override
        // these defaults. The floor and nchan do not receive it.
        std::map<std::string, std::string> variables{
            {"WS_URL", "ws://127.0.0.1:" + std::to_string(upstream.port()) + "/signalr/connect"},
            {"LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port)},
            {"ORIGIN", "http://localhost:8080"},
            {"LIVE_LOG", "warn"},
            {"NO_COLOR", "1"},
        };
        if (server == "live-metrics") {
            variables["METRICS_ADDRESS"] =
                "127.0.0.1:" + std::to_string(live::test::free_loopback_port());
        }
        if (server != "floor") {
            for (const auto& [variable, value] : environment) {
                variables[variable] = value;
            }
        }
        child = start_server({executable_of(options, server)}, variables, log);
    }
    // The relay pauses 3 s before its first upstream connection.
    ready = wait_until(
        [&] {
            // The tests run from left to right, so the port is probed only once the server has
            // subscribed and three frames are out. For nchan, two messages must have been
            // published too.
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
void Stage::start_nchan(const Options& options, const std::string& name) {
    NchanSetup setup;
    setup.directory = options.logs + "/" + name;
    setup.port = port;
    setup.workers = nchan_workers;
    setup.open_files = raise_open_files_limit();
    // 100 more than the count given to the upstream in the constructor: at a rate of 10 that is
    // 37,100 against 37,000.
    setup.buffered_messages = static_cast<std::size_t>(options.rate * 3600) + 1100;
    std::filesystem::create_directories(setup.directory);
    const std::string config = setup.directory + "/nginx.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before nginx starts.
    std::ofstream(config) << nchan_config(options, setup);
    error_log = setup.directory + "/error.log";
    // "daemon off;" keeps nginx in the foreground, so that the child being watched is nginx itself
    // and not a launcher that exits at once.
    child = start_server(
        {options.nginx, "-p", setup.directory, "-c", config, "-e", error_log, "-g", "daemon off;"},
        {}, log);
    publisher = std::make_unique<NchanPublisher>(upstream.port(), port);
}

// Works on a copy of `note`, so it can be called repeatedly without piling up text. With the
// default of one subscription, three of them are reported as 2 reconnects.
std::string Stage::problems(std::size_t subscriptions, std::size_t expected_errors) {
    std::string text = note;
    if (!child->running()) {
        add_note(text, "the server exited");
    }
    if (upstream.subscriptions() > subscriptions) {
        add_note(text,
                 std::to_string(upstream.subscriptions() - subscriptions) + " upstream reconnects");
    }
    std::size_t errors = 0;
    for (const std::string& file : {log, error_log}) {
        errors += file.empty() ? 0 : error_lines(file);
    }
    if (errors > expected_errors) {
        add_note(
            text,
            std::to_string(errors) + " error lines in " + log +
                (error_log.empty() ? "" : " and " + error_log) +
                (expected_errors > 0 ? " (" + std::to_string(expected_errors) + " expected)" : ""));
    }
    if (publisher && !publisher->error().empty()) {
        add_note(text, publisher->error());
    }
    return text;
}

void add_note(std::string& text, const std::string& more) {
    if (!more.empty()) {
        text += (text.empty() ? "" : "; ") + more;
    }
}

}  // namespace fanout
