/*
 * Turns one request into its HTTP/2 answer: runs the handler, submits the head, then feeds the
 * body to nghttp2. A complete body goes out with the head in one step. A streamed one loops,
 * taking a chunk only after the pending one has gone, directly or through the loop's fan-out. The
 * stream can close during any wait, so its state is tested after each one, and the completion
 * handler then moves the stream on.
 */
#include "http/http2/stream_driver.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/call_handler.hpp"
#include "http/delivery/h2_parked_stream.hpp"
#include "http/observer.hpp"
#include "http/wire_fields.hpp"

namespace live::http::http2 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Waits while the client's window holds the pending chunk; false when it let
// nothing out for the write timeout (the connection is then given up) or the
// stream closed.
asio::awaitable<bool> wait_for_window(Session& session, Stream& stream) {
    while (stream.pending && !stream.closed()) {
        // The deadline is set afresh on each pass, so progress restarts it: with a 30 s timeout,
        // bytes let out at 20 s give the client until 50 s.
        const WakeSignal::Reasons woke =
            co_await stream.wake.wait(window_moved, Clock::now() + session.options().write_timeout);
        if (woke == 0 && stream.pending && !stream.closed()) {
            session.give_up();
            co_return false;
        }
    }
    co_return !stream.closed();
}

// A complete body, or none.
void answer_whole(Session& session, Stream& stream, Response& response, bool head_request,
                  std::vector<Field> fields) {
    std::string bytes = response.body.take_bytes();
    // The size is taken before the bytes are moved away, and a HEAD answer states it too: a 5-byte
    // body gives content-length 5 and no data.
    fields.emplace_back("content-length", std::to_string(bytes.size()));
    const bool with_body = !head_request && !bytes.empty();
    if (with_body) {
        stream.pending = std::make_shared<const std::string>(std::move(bytes));
    }
    // Set before submitting, so that the read of the last bytes can also end the stream.
    stream.end_of_body = true;
    session.submit(stream, response.status, fields, with_body);
}

}  // namespace

// Holds the session by shared pointer across its waits, while the stream is a raw pointer that has
// to stay valid until StreamDone has run.
asio::awaitable<void> serve_stream(std::shared_ptr<Session> self, Stream* stream) {
    // Read now, because the request is moved into the handler on the next line.
    const bool head_request = stream->request.method == "HEAD";
    Response response = co_await call_handler(&self->handler(), std::move(stream->request));
    if (stream->closed()) {
        co_return;
    }
    std::vector<Field> fields = wire_fields(response.headers, std::chrono::system_clock::now());
    if (!response.body.is_stream()) {
        answer_whole(*self, *stream, response, head_request, std::move(fields));
        co_return;
    }

    const bool gzip = response.headers.find("content-encoding") == "gzip";
    std::unique_ptr<BodyStream> body = response.body.take_stream();
    if (head_request) {
        body.reset();
        self->submit(*stream, response.status, fields, false);
        co_return;
    }
    self->submit(*stream, response.status, fields, true);
    const ObservedStream open(self->options().observer, Protocol::http2, gzip);

    // Declared after the body and before the parked stream, which refers to both: an early return
    // destroys them in reverse order.
    std::shared_ptr<LoopFanout> fanout = body->fanout();
    std::optional<ParkedStream> parked;
    if (fanout) {
        parked.emplace(*self, *stream, *body, *fanout);
    }
    LoopFanout::Clock::time_point last_written = LoopFanout::Clock::now();
    std::exception_ptr failure;
    try {
        for (;;) {
            if (stream->pending) {
                // A client that lets nothing out for the write timeout holds
                // the chunk for good, and loses the connection.
                if (!co_await wait_for_window(*self, *stream)) {
                    co_return;
                }
                last_written = LoopFanout::Clock::now();
            }
            if (stream->closed()) {
                co_return;
            }
            Next<Chunk> next;
            if (parked) {
                std::optional<Next<Chunk>> now = parked->poll();
                if (!now) {
                    now = co_await parked->park(last_written);
                    if (stream->closed()) {
                        co_return;
                    }
                    if (!now) {
                        continue;  // a chunk the fan-out handed waits for the window
                    }
                }
                next = std::move(*now);
            } else {
                next = co_await body->next();
            }
            if (stream->closed() || std::holds_alternative<ClientGone>(next)) {
                co_return;
            }
            if (std::holds_alternative<BodyEnd>(next)) {
                break;
            }
            Chunk& chunk = std::get<Chunk>(next);
            // An empty chunk would become pending with no bytes to let out.
            if (!chunk || chunk->empty()) {
                continue;
            }
            self->hand(*stream, std::move(chunk));
            last_written = LoopFanout::Clock::now();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The parked stream refers to the body, so it goes first, after success and failure alike.
    parked.reset();
    body.reset();
    if (failure) {
        if (stream->closed()) {
            co_return;  // cancelled because the stream went away
        }
        log_unexpected(failure, "response body failed");
        self->reset(*stream);
        co_return;
    }
    self->end_body(*stream);
}

void StreamDone::operator()(const std::exception_ptr& error) const {
    log_unexpected(error, "stream failed");
    // Read before the transition, which erases a cancelled stream; the pointer is used afterwards
    // only if the stream was open.
    const bool open = !stream->closed();
    session->transition(*stream, StreamEvent::done);
    if (open && error) {
        // The coroutine ended without finishing its response.
        session->reset(*stream);
    }
}

}  // namespace live::http::http2
