#include "server/live.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/broadcast_receive.hpp"
#include "deflate.hpp"
#include "log/log.hpp"
#include "server/sse_event.hpp"

namespace live::server::live {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using client::consumers::PublishedPtr;

namespace {

constexpr std::string_view target = "live::server::live";
// How many milliseconds a new stream waits at most for the state keeper to
// apply the messages sent before it subscribed. The keeper is normally a few
// messages behind at most; one that fell behind further rebuilds the state.
constexpr int keeper_patience = 50;

http::Chunk make_chunk(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

// A piece compressed from a fresh dictionary.
http::Chunk standalone(compression::Deflater& deflater, std::string_view text) {
    deflater.reset();
    std::string out;
    deflater.compress(text, out);
    return make_chunk(std::move(out));
}

const compression::PrecompressedChunk& keep_alive_chunk() {
    static const compression::PrecompressedChunk chunk = [] {
        compression::PrecompressedChunk c;
        c.text = make_chunk(std::string(keep_alive_text));
        compression::Deflater deflater;
        c.standalone = standalone(deflater, keep_alive_text);
        c.crc = compression::crc_of(keep_alive_text);
        return c;
    }();
    return chunk;
}

compression::PrecompressedChunk event_of(const client::consumers::Published& published) {
    if (published.rendering) {
        return std::static_pointer_cast<const Rendering>(published.rendering)->event;
    }
    compression::PrecompressedChunk plain;
    plain.text = make_chunk(sse_event(*published.message));
    plain.crc = compression::crc_of(*plain.text);
    return plain;
}

class Renderer {
  public:
    explicit Renderer(std::uint64_t keyframe_every) : keyframe_every_(keyframe_every) {}

    std::shared_ptr<const void> operator()(const client::Message& message, std::uint64_t sequence) {
        auto rendering = std::make_shared<Rendering>();
        compression::PrecompressedChunk& event = rendering->event;
        event.text = make_chunk(sse_event(message));
        event.crc = compression::crc_of(*event.text);
        event.sequence = sequence;
        event.keyframe = since_keyframe_ == 0;
        std::string piece;
        if (event.keyframe) {
            shared_.reset();
        } else {
            event.standalone = standalone(standalone_, *event.text);
        }
        shared_.compress(*event.text, piece);
        event.shared = make_chunk(std::move(piece));
        since_keyframe_ = (since_keyframe_ + 1) % keyframe_every_;
        return rendering;
    }

  private:
    const std::uint64_t keyframe_every_;
    std::uint64_t since_keyframe_ = 0;
    compression::Deflater shared_;
    compression::Deflater standalone_;
};

// When the next keep-alive is due, and the timer that wakes a waiting stream
// then. Events push the deadline back without touching the timer: it fires at
// most once per interval, finds the deadline moved, and sleeps again. Shared
// with the timer's handler and the cancellation handler, which may outlive the
// stream by a moment.
struct KeepAlive {
    explicit KeepAlive(const asio::any_io_executor& executor) : timer(executor) {}

    asio::steady_timer timer;
    Clock::time_point deadline;
    bool armed = false;
    // Cancels the stream's pending receive: when a keep-alive is due, or when
    // the client went away (then client_gone is set).
    asio::cancellation_signal wake;
    bool client_gone = false;

    static void arm(const std::shared_ptr<KeepAlive>& self) {
        if (self->armed) {
            return;
        }
        self->armed = true;
        self->timer.expires_at(self->deadline);
        self->timer.async_wait([self](boost::system::error_code error) {
            self->armed = false;
            if (error) {
                return;  // the stream is gone
            }
            if (Clock::now() >= self->deadline) {
                self->wake.emit(asio::cancellation_type::terminal);
            } else {
                arm(self);
            }
        });
    }
};

class SseStream final : public compression::PrecompressedStream {
  public:
    // `needed`: the last message sent before the stream subscribed. An
    // initial state that does not hold it yet (the keeper was far behind) is
    // followed by a fresh one as soon as the keeper has applied it.
    SseStream(std::shared_ptr<const AppState> app, client::consumers::Receiver receiver,
              std::shared_ptr<InitialEntry> initial, std::uint64_t needed,
              const asio::any_io_executor& executor)
        : app_(std::move(app)),
          rx_(executor, std::move(receiver)),
          initial_(std::move(initial)),
          applied_(initial_->applied()),
          needed_(needed),
          keep_alive_(std::make_shared<KeepAlive>(executor)) {
        keep_alive_->deadline = Clock::now() + app_->keep_alive;
    }

    ~SseStream() override { keep_alive_->timer.cancel(); }

    asio::awaitable<std::optional<http::Chunk>> next() override {
        compressed_ = false;
        std::optional<compression::PrecompressedChunk> chunk = co_await next_chunk();
        if (!chunk) {
            co_return std::nullopt;
        }
        co_return std::move(chunk->text);
    }

    asio::awaitable<std::optional<compression::PrecompressedChunk>> next_precompressed() override {
        compressed_ = true;
        co_return co_await next_chunk();
    }

  private:
    asio::awaitable<std::optional<compression::PrecompressedChunk>> next_chunk() {
        if (initial_) {
            LIVE_LOG_DEBUG(target, "streaming current initial");
            compression::PrecompressedChunk event = initial_of(*initial_, true);
            initial_.reset();
            co_return sent(std::move(event));
        }
        for (;;) {
            std::optional<client::Received<PublishedPtr>> received = std::move(held_);
            held_.reset();
            if (!received) {
                received = rx_.try_receive();
            }
            if (!received) {
                if (Clock::now() >= keep_alive_->deadline) {
                    if (auto caught_up = catch_up()) {
                        co_return sent(std::move(*caught_up));
                    }
                    co_return sent(keep_alive_chunk());
                }
                received = co_await receive();
                if (!received) {
                    continue;  // woken because a keep-alive may be due
                }
            }
            if (auto caught_up = catch_up()) {
                held_ = std::move(received);  // after the fresh "initial"
                co_return sent(std::move(*caught_up));
            }
            if (auto* published = std::get_if<PublishedPtr>(&*received)) {
                // A message the last "initial" already holds would be applied
                // twice by the client: appended entries would double.
                if ((*published)->sequence <= applied_) {
                    continue;
                }
                co_return sent(event_of(**published));
            }
            if (std::holds_alternative<client::Closed>(*received)) {
                co_return std::nullopt;
            }
            // Lagged: the client missed messages. A fresh "initial" of the
            // current state makes its view whole again; the messages still
            // held follow.
            if (auto current = app_->initial_cache->take(*app_->state)) {
                applied_ = current->applied();
                co_return sent(initial_of(*current, false));
            }
        }
    }

    // While the last "initial" misses messages sent before the subscription:
    // a fresh "initial" once the keeper has applied them. A broken state's
    // lock ends the wait (there will be no better state to send).
    std::optional<compression::PrecompressedChunk> catch_up() {
        if (applied_ >= needed_) {
            return std::nullopt;
        }
        if (auto guard = app_->state->lock(); guard && guard->applied() < needed_) {
            return std::nullopt;  // not yet: no copy of the state taken meanwhile
        }
        std::shared_ptr<InitialEntry> current = app_->initial_cache->take(*app_->state);
        if (!current) {
            needed_ = 0;
            return std::nullopt;
        }
        if (current->applied() < needed_) {
            return std::nullopt;
        }
        applied_ = current->applied();
        return initial_of(*current, false);
    }

    // Waits for the receiver's next outcome; nothing when the keep-alive timer
    // woke the wait. The client going away (cancellation of this coroutine)
    // propagates as an exception.
    asio::awaitable<std::optional<client::Received<PublishedPtr>>> receive() {
        KeepAlive::arm(keep_alive_);
        asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
        // The handler stays installed from the previous wait unless an
        // operation of the connection (a write that had to wait) replaced it.
        if (outer.slot().is_connected() && !outer.slot().has_handler()) {
            outer.slot().assign([keep_alive = keep_alive_](asio::cancellation_type type) {
                keep_alive->client_gone = true;
                keep_alive->wake.emit(type);
            });
        }
        auto [error, received] = co_await rx_.async_receive(asio::bind_cancellation_slot(
            keep_alive_->wake.slot(), asio::as_tuple(asio::use_awaitable)));
        if (!error) {
            co_return std::move(received);  // an item wins over a keep-alive due at once
        }
        if (error == asio::error::operation_aborted && !keep_alive_->client_gone) {
            co_return std::nullopt;
        }
        throw boost::system::system_error(error);
    }

    // An "initial" event; its compressed forms only for a compressed response.
    compression::PrecompressedChunk initial_of(InitialEntry& entry, bool opening) const {
        if (!compressed_) {
            compression::PrecompressedChunk plain;
            plain.text = entry.event();
            return plain;
        }
        compression::PrecompressedChunk event = entry.precompressed();
        if (!opening) {
            event.opening = nullptr;
        }
        return event;
    }

    compression::PrecompressedChunk sent(compression::PrecompressedChunk event) {
        keep_alive_->deadline = Clock::now() + app_->keep_alive;
        return event;
    }

    std::shared_ptr<const AppState> app_;
    client::AsyncBroadcastReceiver<PublishedPtr> rx_;
    std::shared_ptr<InitialEntry> initial_;
    std::uint64_t applied_;  // messages up to this one are in the last "initial"
    std::uint64_t needed_;   // what the first "initial" had to hold; see catch_up
    // An outcome received just before a fresh "initial", sent after it.
    std::optional<client::Received<PublishedPtr>> held_;
    bool compressed_ = false;  // read through next_precompressed()
    std::shared_ptr<KeepAlive> keep_alive_;
};

}  // namespace

client::consumers::Render make_renderer(std::uint64_t keyframe_every) {
    auto renderer = std::make_shared<Renderer>(keyframe_every);
    return [renderer](const client::Message& message, std::uint64_t sequence) {
        return (*renderer)(message, sequence);
    };
}

// The initial state for a stream that has just subscribed. A message sent
// before the subscription reaches the stream only through this state, so the
// state must hold it: when the keeper has not applied every message sent so
// far (it runs a little behind the fan-out), this waits for it, briefly. A
// keeper further behind than that is caught up with by the stream itself,
// with a fresh "initial" once the state holds every message up to `sent`.
asio::awaitable<std::shared_ptr<InitialEntry>> initial_for_new_stream(const AppState& app,
                                                                      std::uint64_t sent) {
    std::shared_ptr<InitialEntry> initial = app.initial_cache->take(*app.state);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < keeper_patience && initial && initial->applied() < sent;
         ++attempt) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        initial = app.initial_cache->take(*app.state);
    }
    co_return initial;
}

asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app) {
    client::consumers::Receiver receiver = app->tx.subscribe();
    LIVE_LOG_INFO(
        target, "new sse connection",
        logging::integer("connections", static_cast<std::int64_t>(app->tx.receiver_count())));
    const std::optional<PublishedPtr> newest = app->tx.newest();
    const std::uint64_t sent = newest ? (*newest)->sequence : 0;
    std::shared_ptr<InitialEntry> initial = co_await initial_for_new_stream(*app, sent);
    if (!initial) {
        co_return http::Response(500);
    }
    http::Response response(200);
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<http::BodyStream> body =
        std::make_unique<SseStream>(app, std::move(receiver), std::move(initial), sent, executor);
    response.body = std::move(body);
    co_return response;
}

}  // namespace live::server::live
