#include "record/session.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include "client/supervisor.hpp"
#include "log/log.hpp"
#include "record/frame_lines.hpp"
#include "replay/recording.hpp"
#include "result/describe.hpp"

namespace record {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::supervisor::ConnectResult;

namespace {

// How long the connection and the tasks get to end after a stop, before the
// loop is stopped under them.
constexpr auto stop_grace = 2s;
// On a terminal the progress is redrawn every second; elsewhere one line
// every ten.
constexpr auto progress_period = 1s;
constexpr int plain_line_every = 10;

std::string describe_pause(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) {
        return std::to_string(pause.count() / 1000) + " s";
    }
    return std::to_string(pause.count()) + " ms";
}

// Everything of one run; touched only on the loop's thread.
struct Run {
    Run(asio::io_context& io, const Options& options, RecordingFile& file, Progress& progress)
        : io(io),
          options(options),
          file(file),
          progress(progress),
          signals(io, SIGINT, SIGTERM),
          ticker(io),
          deadline(io),
          grace(io) {}

    asio::io_context& io;
    const Options& options;
    RecordingFile& file;
    Progress& progress;
    Clock::time_point started = Clock::now();

    FrameLines lines;
    std::uint64_t frames = 0;
    std::string_view connection = "connecting";
    std::size_t failed_attempts = 0;
    std::string last_failure;

    std::unique_ptr<client::supervisor::Supervisor> supervisor;
    asio::cancellation_signal stop_supervisor;
    int tasks_running = 0;

    asio::signal_set signals;
    asio::steady_timer ticker;
    asio::steady_timer deadline;
    asio::steady_timer grace;
    bool stopping = false;
    std::string failure;  // why the run ended early; empty after a stop

    [[nodiscard]] Counts counts() const {
        return Counts{frames, file.bytes(), Clock::now() - started, connection};
    }

    void take(std::string_view frame, bool reply, Clock::time_point at) {
        if (stopping) {
            return;
        }
        const Line line = lines.take(frame, reply, at);
        if (!file.write(line.text)) {
            // Not from inside the supervisor's own step, which called this.
            asio::post(io, [this] { stop(file.error()); });
            return;
        }
        if (line.kind == Line::Kind::frame) {
            ++frames;
        } else if (line.kind == Line::Kind::state) {
            connection = "recording";
            progress.update(counts(), false);
        }
    }

    void connect_failed(const client::Error& error) {
        ++failed_attempts;
        connection = "waiting for the upstream";
        if (failed_attempts == 1 || error.display() != last_failure) {
            last_failure = error.display();
            progress.line("record: cannot reach the upstream: " + last_failure +
                          "; trying again every " + describe_pause(options.pause));
        }
    }

    void connected() {
        failed_attempts = 0;
        last_failure.clear();
        connection = lines.started() ? "recording" : "waiting for the state";
        progress.line("record: connected to the upstream");
    }

    void disconnected() {
        if (stopping) {
            return;
        }
        connection = "reconnecting";
        // The connection ended, fell silent or announced a new session (the
        // log says which).
        progress.line("record: disconnected from the upstream; reconnecting in " +
                      describe_pause(options.pause));
    }

    // Ends the run: nothing more is written, the supervisor is cancelled and
    // its channel closed, and the loop ends once they have ended.
    void stop(std::string why = {}) {
        if (stopping) {
            return;
        }
        stopping = true;
        failure = std::move(why);
        stop_supervisor.emit(asio::cancellation_type::terminal);
        supervisor->close();
        deadline.cancel();
        ticker.cancel();
        grace.expires_after(stop_grace);
        grace.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                io.stop();
            }
        });
        finish_when_ended();
    }

    void task_ended() {
        --tasks_running;
        finish_when_ended();
    }

    void finish_when_ended() {
        if (stopping && tasks_running == 0) {
            grace.cancel();
            signals.cancel();
        }
    }
};

class TappedSource final : public client::supervisor::MessageSource {
  public:
    TappedSource(client::MessageStream stream, std::shared_ptr<Run> run)
        : stream_(std::move(stream)), run_(std::move(run)) {}
    ~TappedSource() override { run_->disconnected(); }
    TappedSource(const TappedSource&) = delete;
    TappedSource& operator=(const TappedSource&) = delete;

    asio::awaitable<std::optional<client::Message>> next() override {
        std::optional<client::Message> message = co_await stream_.next();
        if (!message && run_->stopping) {
            // The stop cut the read short: the connection did not end by
            // itself, so the supervisor is not to report that it did.
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return message;
    }

  private:
    client::MessageStream stream_;
    std::shared_ptr<Run> run_;
};

// One connection attempt, as the relay's (client::supervisor::upstream_connect),
// with every text frame handed to the run before the client parses it.
asio::awaitable<ConnectResult> connect(client::UpstreamSettings settings,
                                       std::shared_ptr<Run> run) {
    run->connection = "connecting";
    client::Result<client::Connection> connection = co_await client::init(std::move(settings));
    if (run->stopping) {
        // The stop cut the attempt short; whatever it gave is no failure to report.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!connection) {
        run->connect_failed(connection.error());
        co_return result::fail(connection.error().debug());
    }
    run->connected();
    client::Parser parser = [run](const std::string& text) {
        // The time it arrived, before the parse: a whole state takes a while.
        const Clock::time_point at = Clock::now();
        std::optional<client::Message> message = client::message::parse(text);
        run->take(text, message && std::holds_alternative<client::message::Initial>(*message), at);
        return message;
    };
    co_return std::make_unique<TappedSource>(
        client::parse_stream_with(std::move(connection).value(), std::move(parser)), run);
}

// The supervisor's loop, run again after an unexpected failure, as the relay
// runs it.
asio::awaitable<void> supervise(std::shared_ptr<Run> run) {
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await run->supervisor->run();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (run->stopping) {
            co_return;
        }
        LIVE_LOG_ERROR("record", "task failed, restarting", logging::text("task", "supervisor"),
                       logging::text("error", result::describe(failure)));
    }
}

// Reads the supervisor's channel, so that it never fills: the frames are
// written as they arrive, the messages are not needed.
asio::awaitable<void> drain(std::shared_ptr<Run> run) {
    for (;;) {
        std::optional<client::MessagePtr> message = co_await run->supervisor->next();
        if (!message) {
            co_return;
        }
    }
}

asio::awaitable<void> tick(std::shared_ptr<Run> run) {
    for (int count = 1;; ++count) {
        run->ticker.expires_after(progress_period);
        auto [ec] = co_await run->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || run->stopping) {
            co_return;
        }
        run->progress.update(run->counts(), count % plain_line_every == 0);
    }
}

void wait_for_signal(const std::shared_ptr<Run>& run) {
    run->signals.async_wait([run](boost::system::error_code ec, int signal) {
        if (ec) {
            return;
        }
        if (run->stopping) {
            // Asked again: at once, the way the signal ends a process.
            std::signal(signal, SIG_DFL);
            std::raise(signal);
            return;
        }
        run->stop();
        wait_for_signal(run);
    });
}

template <class Task>
void spawn_task(const std::shared_ptr<Run>& run, Task task, bool cancellable) {
    ++run->tasks_running;
    auto done = [run](const std::exception_ptr&) { run->task_ended(); };
    if (cancellable) {
        asio::co_spawn(run->io, std::move(task),
                       asio::bind_cancellation_slot(run->stop_supervisor.slot(), std::move(done)));
    } else {
        asio::co_spawn(run->io, std::move(task), std::move(done));
    }
}

}  // namespace

std::string describe_upstream(const client::UpstreamSettings& upstream) {
    const std::optional<std::string> override_url =
        upstream.ws_url ? upstream.ws_url() : std::nullopt;
    if (override_url) {
        auto url = boost::urls::parse_absolute_uri(*override_url);
        if (url && url->has_authority()) {
            std::string shown(url->scheme());
            shown += "://";
            shown += url->encoded_host_and_port();
            shown += url->encoded_path();
            return "WS_URL " + shown;
        }
    }
    return "the built-in upstream " + upstream.base;
}

int run_session(const Options& options, client::UpstreamSettings upstream, RecordingFile& file,
                Progress& progress) {
    // Left to the process's end when the tasks did not end within the grace:
    // what is left of them refers to the run.
    auto io = std::make_unique<asio::io_context>(1);
    auto run = std::make_shared<Run>(*io, options, file, progress);

    progress.line("record: recording " + describe_upstream(upstream) + " to " + file.name() +
                  (progress.terminal() ? "; Ctrl-C stops" : ""));
    if (!file.write(replay::format_header())) {
        progress.clear();
        std::fprintf(stderr, "Error: %s\n", file.error().c_str());
        return 1;
    }

    client::supervisor::Options supervision;
    supervision.pause = options.pause;
    supervision.connect = [upstream = std::move(upstream), run] { return connect(upstream, run); };
    run->supervisor = std::make_unique<client::supervisor::Supervisor>(io->get_executor(),
                                                                       std::move(supervision));

    spawn_task(run, supervise(run), true);
    spawn_task(run, drain(run), false);
    asio::co_spawn(*io, tick(run), [](const std::exception_ptr&) {});
    wait_for_signal(run);
    if (options.duration) {
        run->deadline.expires_after(*options.duration);
        run->deadline.async_wait([run](boost::system::error_code ec) {
            if (!ec) {
                run->stop();
            }
        });
    }
    progress.update(run->counts(), false);

    io->run();
    const bool ended = run->tasks_running == 0;

    progress.clear();
    if (!ended) {
        progress.line(
            "record: the upstream connection did not end within " +
            describe_pause(std::chrono::duration_cast<std::chrono::milliseconds>(stop_grace)) +
            "; stopped all the same");
    }
    const bool finished = file.finish();
    if (run->failure.empty() && !finished) {
        run->failure = file.error();
    }
    int status = 0;
    if (!run->failure.empty()) {
        std::fprintf(stderr, "Error: %s\n", run->failure.c_str());
        status = 1;
    } else {
        std::string summary =
            "record: stopped after " + describe_elapsed(Clock::now() - run->started) + ": " +
            std::to_string(run->frames) + (run->frames == 1 ? " frame, " : " frames, ") +
            describe_bytes(file.bytes()) + " in " + file.name();
        if (!run->lines.started()) {
            summary += " (the upstream sent no state: nothing to replay)";
        }
        progress.line(summary);
    }
    if (ended) {
        run->supervisor.reset();  // its connect function holds the run
    } else {
        static_cast<void>(io.release());
    }
    return status;
}

}  // namespace record
