#include "service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/bind.hpp"
#include "http/connections.hpp"
#include "http/server.hpp"
#include "http_counts.hpp"
#include "owned_task.hpp"
#include "routes/metrics.hpp"
#include "routes/routes.hpp"

namespace live {

namespace asio = boost::asio;

namespace {

std::shared_ptr<AppState> make_app(ServiceOptions& options) {
    auto app = std::make_shared<AppState>();
    app->metrics = options.metrics;
    feed::LiveStateOptions state;
    if (options.resume) {
        // The run's epoch: the start, in milliseconds, which no later run
        // has again.
        const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        state.ids.emplace(std::to_string(started.count()));
        state.history = options.history;
    }
    state.max_topic_sets = options.max_topic_sets;
    app->feed =
        std::make_shared<feed::LiveState>(std::move(state), std::move(options.before_apply));
    app->keep_alive = options.keep_alive;
    app->before_poll = std::move(options.before_poll);
    // Each loop's event streams are written by the loop's fan-out, woken once
    // for every event published.
    for (const asio::any_io_executor& loop : options.connection_executors) {
        std::shared_ptr<http::LoopFanout> fanout = http::make_loop_fanout(loop, options.keep_alive);
        app->feed->on_news([fanout] { http::notify(*fanout); });
        app->loops.push_back({std::move(fanout), app->feed->event_copy()});
    }
    return app;
}

// Tells the readiness, and counts when metrics are kept, what becomes of the
// upstream connections.
class UpstreamWatch final : public client::supervisor::Observer {
  public:
    UpstreamWatch(std::shared_ptr<const metrics::Metrics> metrics,
                  std::shared_ptr<Readiness> readiness)
        : metrics_(std::move(metrics)), readiness_(std::move(readiness)) {}

    void attempt() noexcept override {
        if (metrics_) {
            metrics_->upstream_attempts->Increment();
        }
    }
    void connected() noexcept override {
        readiness_->upstream_connected();
        if (metrics_) {
            metrics_->upstream_connected->Set(1);
        }
    }
    void failed(Failure failure) noexcept override {
        readiness_->upstream_disconnected();
        if (metrics_) {
            metrics_->upstream_connected->Set(0);
            metrics_->upstream_failures(cause(failure)).Increment();
        }
    }
    void dropped() noexcept override {
        readiness_->upstream_disconnected();
        if (metrics_) {
            metrics_->upstream_connected->Set(0);
        }
    }

  private:
    static metrics::UpstreamFailure cause(Failure failure) noexcept {
        switch (failure) {
            case Failure::connect:
                return metrics::UpstreamFailure::connect;
            case Failure::silence:
                return metrics::UpstreamFailure::silence;
            case Failure::closed:
                break;
        }
        return metrics::UpstreamFailure::closed;
    }

    std::shared_ptr<const metrics::Metrics> metrics_;
    std::shared_ptr<Readiness> readiness_;
};

// Connections past the limits whose request is read and answered (an event
// stream told to retry later) at once, and how long one may take to send it;
// past them, a bare 503 at once.
constexpr std::size_t refusals_answered = 256;
constexpr std::chrono::steady_clock::duration refusal_request_timeout = std::chrono::seconds(5);

// Scrapers are few: the metrics listener serves this many connections at
// once, a few per address, and closes a connection that is idle for long
// (a scraper opens a new one at its next scrape), so that idle connections
// cannot keep a scrape out.
constexpr std::size_t metrics_connections = 16;
constexpr std::size_t metrics_connections_per_address = 4;
constexpr std::chrono::steady_clock::duration metrics_idle_timeout = std::chrono::seconds(5);

}  // namespace

std::unique_ptr<fleet::Fleet> make_fleet(ServiceOptions& options,
                                         const asio::any_io_executor& executor, AppState& app,
                                         Readiness* readiness) {
    if (!options.fleet) {
        return nullptr;
    }
    if (options.metrics) {
        options.metrics->add_fleet();
    }
    options.fleet->ids = options.resume;
    return std::make_unique<fleet::Fleet>(std::move(*options.fleet), executor, options.supervisor,
                                          *app.feed, readiness, app.metrics.get());
}

struct Service::Parts {
    Parts(const asio::any_io_executor& executor_, ServiceOptions& options,
          std::shared_ptr<Readiness> readiness_)
        : executor(executor_),
          app(make_app(options)),
          readiness(std::move(readiness_)),
          supervisor(executor_, options.supervisor),
          supervisor_source(supervisor),
          fleet(make_fleet(options, executor_, *app, readiness.get())),
          sequencer(fleet ? fleet->source() : supervisor_source, *app->feed,
                    compression::keyframe_interval, std::move(options.inspect_message),
                    app->metrics.get(), readiness.get()),
          address(std::move(options.address)),
          restart_pause(options.restart_pause),
          memory_trim(std::move(options.memory_trim)),
          acceptor(executor_),
          metrics_acceptor(executor_),
          metrics_stop_signal(executor_, asio::steady_timer::time_point::max()) {
        if (!options.connection_executors.empty()) {
            executors = [pool = std::move(options.connection_executors),
                         turn = std::size_t{0}]() mutable { return pool[turn++ % pool.size()]; };
        } else {
            executors = [executor = executor_] { return asio::make_strand(executor); };
        }
        if (options.on_accept) {
            executors = [next = std::move(executors), hook = std::move(options.on_accept)] {
                hook();
                return next();
            };
        }
    }

    // What a stop waits for, declared first so that they are destroyed
    // last, once everything has left them: `group`, every task and
    // connection of the service but the metrics listener's; `metrics_group`,
    // the metrics listener, its connections, and the task that closes it
    // once `group` is empty (so that /ready can say "stopping" meanwhile).
    tasks::TaskGroup group;
    tasks::TaskGroup metrics_group;

    // Once stop() is called, and then the service's connections have
    // closed, ends the metrics listener.
    asio::awaitable<void> close_metrics_when_drained();

    asio::any_io_executor executor;
    std::shared_ptr<AppState> app;
    std::shared_ptr<Readiness> readiness;
    // Alone, the supervisor is the feed's source; in a fleet, the fleet's
    // stream is, and the supervisor stays idle (the fleet runs its own
    // while this instance holds the upstream).
    client::supervisor::Supervisor supervisor;
    feed::SupervisorSource supervisor_source;
    std::unique_ptr<fleet::Fleet> fleet;
    feed::Sequencer sequencer;
    std::string address;
    std::chrono::steady_clock::duration restart_pause;
    MemoryTrimOptions memory_trim;
    http::ConnectionExecutors executors;
    // Set by serve():
    http::Handler handler;
    asio::ip::tcp::acceptor acceptor;
    http::ServerOptions server;
    std::optional<http::Connections> connections;
    // Connections past the limits, answered while few of them are open.
    std::optional<http::Connections> refused;
    http::Refusals refusals;
    std::optional<OwnedTask> supervisor_task;
    std::optional<OwnedTask> sequencer_task;
    std::optional<OwnedTask> accept_task;
    std::optional<OwnedTask> trim_task;
    // Set by serve_metrics():
    http::Handler metrics_handler;
    asio::ip::tcp::acceptor metrics_acceptor;
    http::ServerOptions metrics_server;
    std::optional<http::Connections> metrics_connections;
    std::optional<OwnedTask> metrics_task;
    // Counts what the HTTP layer reports, when there are metrics.
    std::optional<HttpCounts> http_counts;
    std::optional<OwnedTask> metrics_close_task;
    // Waited on by that task, cancelled by stop(); on the executor.
    asio::steady_timer metrics_stop_signal;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> closed{false};  // the listener and the channel are closed
};

result::Result<std::unique_ptr<Service>, std::string> Service::start(
    const asio::any_io_executor& executor, ServiceOptions options) {
    // Bound first: a service that cannot listen never starts its feed.
    http::BindResult bound = http::bind_listener(executor, options.address);
    if (!bound) {
        return result::fail(std::move(bound).error());
    }
    // Taken out before options is moved into start_feed.
    CorsPolicy cors = std::move(options.cors);
    http::ServerOptions server = options.server;
    std::unique_ptr<Service> service = start_feed(executor, std::move(options));
    service->listen(std::move(bound).value(), std::move(cors), server);
    return service;
}

std::unique_ptr<Service> Service::start_feed(const asio::any_io_executor& executor,
                                             ServiceOptions options) {
    if (!options.supervisor.connect) {
        options.supervisor.connect =
            client::supervisor::upstream_connect(std::move(options.upstream));
    }
    options.readiness.fleet = options.fleet.has_value();
    auto readiness = std::make_shared<Readiness>(std::move(options.readiness));
    if (!options.supervisor.observer) {
        options.supervisor.observer = std::make_shared<UpstreamWatch>(options.metrics, readiness);
    }
    auto parts = std::make_unique<Parts>(executor, options, std::move(readiness));
    Parts& p = *parts;
    if (p.fleet) {
        p.fleet->start();
    } else {
        p.supervisor_task.emplace(
            "supervisor", executor, [&p] { return p.supervisor.run(); },
            OwnedTask::Options{p.restart_pause, nullptr, &p.group});
    }
    // The message that failed is missing from the state: a fresh upstream
    // connection sends a whole new one.
    feed::FeedSource& source = p.fleet ? p.fleet->source() : p.supervisor_source;
    p.sequencer_task.emplace(
        "sequencer", executor, [&p] { return p.sequencer.run(); },
        OwnedTask::Options{p.restart_pause, [&source] { source.reconnect(); }, &p.group});
    return std::unique_ptr<Service>(new Service(std::move(parts)));
}

result::Result<std::uint16_t, std::string> Service::serve(CorsPolicy cors,
                                                          http::ServerOptions server) {
    http::BindResult bound = http::bind_listener(parts_->executor, parts_->address);
    if (!bound) {
        return result::fail(std::move(bound).error());
    }
    listen(std::move(bound).value(), std::move(cors), server);
    return port_;
}

void Service::listen(asio::ip::tcp::acceptor acceptor, CorsPolicy cors,
                     const http::ServerOptions& server) {
    Parts& p = *parts_;
    p.acceptor = std::move(acceptor);
    p.server = server;
    if (p.app->metrics) {
        p.http_counts.emplace(p.app->metrics);
        p.server.observer = &*p.http_counts;
        p.app->metrics->max_connections->Set(static_cast<double>(server.max_connections));
    }
    p.connections.emplace(
        http::Connections::Limits{server.max_connections, server.max_connections_per_address},
        &p.group);
    p.refused.emplace(http::Connections::Limits{refusals_answered, 0}, &p.group);
    p.refusals =
        http::Refusals{routes::make_refusals(p.app, cors), &*p.refused, refusal_request_timeout};
    p.handler = routes::make_service(p.app, std::move(cors));
    port_ = p.acceptor.local_endpoint().port();
    p.accept_task.emplace(
        "listener", p.executor,
        [&p] {
            return http::serve(p.acceptor, p.handler, p.server, p.executors, *p.connections,
                               p.refusals);
        },
        OwnedTask::Options{p.restart_pause, nullptr, &p.group});
    p.trim_task.emplace(
        "memory trim", p.executor,
        [&p] {
            return trim_memory_after_crowds([&p] { return p.connections->count(); }, p.memory_trim);
        },
        OwnedTask::Options{p.restart_pause, nullptr, &p.group});
}

result::Result<std::uint16_t, std::string> Service::serve_metrics(std::string_view address) {
    Parts& p = *parts_;
    if (!p.app->metrics) {
        return std::uint16_t{0};
    }
    http::BindResult bound = http::bind_listener(p.executor, address);
    if (!bound) {
        return result::fail(std::move(bound).error());
    }
    p.metrics_acceptor = std::move(bound).value();
    // The service's timeouts, without its counting: a scraper is no client.
    p.metrics_server = p.server;
    p.metrics_server.observer = nullptr;
    p.metrics_server.max_connections = metrics_connections;
    p.metrics_server.max_connections_per_address = metrics_connections_per_address;
    p.metrics_server.request_timeout = std::min(p.server.request_timeout, metrics_idle_timeout);
    p.metrics_connections.emplace(
        http::Connections::Limits{metrics_connections, metrics_connections_per_address},
        &p.metrics_group);
    p.metrics_handler = routes::make_metrics_router(
        {p.app->metrics, p.readiness, [&p] { return p.connections ? p.connections->count() : 0; }});
    metrics_port_ = p.metrics_acceptor.local_endpoint().port();
    p.metrics_task.emplace(
        "metrics listener", p.executor,
        [&p] {
            return http::serve(p.metrics_acceptor, p.metrics_handler, p.metrics_server, p.executors,
                               *p.metrics_connections);
        },
        OwnedTask::Options{p.restart_pause, nullptr, &p.metrics_group});
    p.metrics_close_task.emplace(
        "metrics listener close", p.executor, [&p] { return p.close_metrics_when_drained(); },
        OwnedTask::Options{p.restart_pause, nullptr, &p.metrics_group});
    return metrics_port_;
}

asio::awaitable<void> Service::Parts::close_metrics_when_drained() {
    // stop() sets the flag before it posts the cancel to this executor.
    if (!stop_requested.load()) {
        co_await metrics_stop_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Everything else has ended, or was ended at the end of the grace.
    std::ignore = co_await group.until_empty(std::chrono::steady_clock::time_point::max());
    metrics_task->stop();
    boost::system::error_code ignored;
    metrics_acceptor.close(ignored);
    metrics_connections->drain_all();
}

// app_ is read through parts_, as the argument is already moved from; parts_ must therefore be
// declared before app_.
Service::Service(std::unique_ptr<Parts> parts) : parts_(std::move(parts)), app_(parts_->app) {}

Service::~Service() = default;

void Service::stop() {
    Parts& p = *parts_;
    if (p.stop_requested.exchange(true)) {
        return;
    }
    p.readiness->stopping();
    if (p.accept_task) {
        p.accept_task->stop();
    }
    if (p.trim_task) {
        p.trim_task->stop();
    }
    if (p.supervisor_task) {
        p.supervisor_task->stop();
    }
    if (p.fleet) {
        p.fleet->stop();
    }
    p.sequencer_task->stop();
    // A member of the group until the listeners and the upstream are closed.
    asio::post(p.executor, [&p, closing = p.group.join()]() mutable {
        boost::system::error_code ignored;
        p.acceptor.close(ignored);
        p.metrics_stop_signal.cancel();
        p.supervisor.close();
        p.closed.store(true);
        closing.leave();
    });
    // Every event stream reads what is held, then ends.
    p.app->feed->close();
    if (p.connections) {
        p.connections->drain_all();
    }
    if (p.refused) {
        p.refused->drain_all();
    }
}

bool Service::stopped() const {
    const Parts& p = *parts_;
    return p.closed.load() && p.group.size() == 0 && p.metrics_group.size() == 0;
}

asio::awaitable<bool> Service::until_stopped(std::chrono::steady_clock::time_point deadline) {
    Parts& p = *parts_;
    // With metrics, the task that closes their listener waits for the rest
    // and ends last.
    tasks::TaskGroup& last = p.metrics_close_task ? p.metrics_group : p.group;
    const bool ended = co_await last.until_empty(deadline);
    co_return ended&& stopped();
}

void Service::abort_connections() {
    Parts& p = *parts_;
    if (p.connections) {
        p.connections->abort_all();
    }
    if (p.refused) {
        p.refused->abort_all();
    }
    if (p.metrics_connections) {
        p.metrics_connections->abort_all();
    }
}

bool Service::fleet_holder() const noexcept {
    return parts_->fleet && parts_->fleet->holder();
}

std::size_t Service::connections() const {
    return parts_->connections ? parts_->connections->count() : 0;
}

}  // namespace live
