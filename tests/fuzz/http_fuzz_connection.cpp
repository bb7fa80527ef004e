/*
 * Runs one server connection and its handler on a single thread, with an event loop that advances
 * only when it is polled. Input goes in piece by piece with a poll after each, then the client
 * closes and the loop is polled until it runs dry. Each handler call appends a record of what it
 * answers to a shared vector, and that vector is returned with the server's raw output so that a
 * target can compare the two. Polling never waits for a timer, so anything that could end only by
 * a deadline is still pending at the end and fails a check.
 */
#include "http_fuzz_connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "http/connection.hpp"

namespace fuzz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = live::http;

using Answers = std::shared_ptr<std::vector<Answer>>;

// Yields its chunks; then ends, or waits until it is cancelled.
class ChunkStream final : public http::BodyStream {
  public:
    ChunkStream(std::vector<std::string> chunks, bool endless)
        : chunks_(std::move(chunks)), endless_(endless) {}

    // An empty chunk is handed out like the others; the end is reported only once the chunks have
    // run out.
    asio::awaitable<http::Next<http::Chunk>> next() override {
        if (next_ < chunks_.size()) {
            co_return std::make_shared<const std::string>(chunks_[next_++]);
        }
        if (endless_) {
            asio::steady_timer never(co_await asio::this_coro::executor,
                                     std::chrono::steady_clock::time_point::max());
            // The expiry is the clock's maximum, so only a cancel ends this wait. as_tuple
            // delivers the cancel as an error code instead of an exception, which lets the body
            // end with ClientGone.
            auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                fail("an endless body woke up without cancellation");
            }
            co_return http::ClientGone{};
        }
        co_return http::BodyEnd{};
    }

  private:
    std::vector<std::string> chunks_;
    bool endless_;
    std::size_t next_ = 0;
};

asio::awaitable<http::Response> answer(http::Request request, Answers answers) {
    const std::string_view path = request.path();
    // Appended before anything can throw, so a failed request has its record too. The reference
    // holds only because no co_await follows: if this coroutine suspended, another request's
    // emplace_back could reallocate the vector.
    Answer& record = answers->emplace_back();
    record.method = request.method;
    if (path == "/fail") {
        record.status = 500;
        throw std::runtime_error("handler failed on purpose");
    }
    http::Response response(200);
    response.headers.set("content-type", "text/plain");
    if (path == "/stream" || path == "/wait") {
        const bool endless = path == "/wait";
        std::vector<std::string> chunks =
            endless ? std::vector<std::string>{"wait"} : std::vector<std::string>{"one", "", "two"};
        // Must come before the chunks are moved into the stream. The empty chunk adds nothing, so
        // /stream records "onetwo".
        for (const std::string& chunk : chunks) {
            record.body += chunk;
        }
        record.streamed = true;
        record.endless = endless;
        response.body = std::unique_ptr<http::BodyStream>(
            std::make_unique<ChunkStream>(std::move(chunks), endless));
        co_return response;
    }
    std::string body = request.method + " " + request.target + "\n";
    for (const http::Field& field : request.headers) {
        body += field.name + ": " + field.value + "\n";
        constexpr std::string_view set_prefix = "x-set-";
        if (field.name.starts_with(set_prefix)) {
            // "x-set-foo: 1" sets foo to 1; a field named just "x-set-" passes an empty name.
            response.headers.set(std::string_view(field.name).substr(set_prefix.size()),
                                 field.value);
        }
    }
    // Copied first, because the next line moves the text away.
    record.body = body;
    response.body = std::move(body);
    co_return response;
}

// Small limits, so that short inputs reach them; a request timeout far
// beyond any run, so that no deadline decides how a connection ends.
http::ServerOptions fuzz_options() {
    http::ServerOptions options;
    options.request_timeout = std::chrono::hours(1);
    options.close_linger = std::chrono::hours(1);
    options.header_limit = 600;
    options.body_limit = 1000;
    options.max_concurrent_streams = 4;
    return options;
}

// The size of the pieces the input is written in.
std::size_t piece_size(std::size_t input_size) {
    constexpr std::array<std::size_t, 5> sizes = {0, 1, 7, 64, 500};
    const std::size_t size = sizes[input_size % sizes.size()];
    // 0 stands for the whole input in one piece: 10 bytes go in at once, while 12 bytes (12 % 5 =
    // 2) go in as 7 and 5. The minimum of 1 keeps the step above zero for an empty input.
    return size == 0 ? std::max<std::size_t>(input_size, 1) : size;
}

// The test stream itself, served as the server accepts it.
class PlainEnd final : public ServerEnd {
  public:
    asio::awaitable<void> serve(beast::test::stream stream, http::Handler handler,
                                http::ServerOptions options) override {
        return http::serve_connection(std::move(stream), std::move(handler), options);
    }
};

}  // namespace

Served serve(std::string_view input) {
    PlainEnd end;
    return serve(input, end);
}

Served serve(std::string_view input, ServerEnd& end) {
    // Installs the capture before the connection can log anything.
    log_capture();
    auto answers = std::make_shared<std::vector<Answer>>();
    std::string output;
    {
        asio::io_context io;
        beast::test::stream client(io);
        beast::test::stream server(io);
        server.connect(client);

        // A plain lambda starting a named coroutine that owns its inputs.
        http::Handler handler = [answers](http::Request request) {
            return answer(std::move(request), answers);
        };
        bool ended = false;
        // This only queues the connection, which first runs in a poll below. With an empty input
        // that is after the client has closed.
        asio::co_spawn(io, end.serve(std::move(server), std::move(handler), fuzz_options()),
                       [&ended](const std::exception_ptr& error) {
                           if (error) {
                               fail("serve_connection threw");
                           }
                           ended = true;
                       });

        const std::size_t piece = piece_size(input.size());
        for (std::size_t offset = 0; offset < input.size(); offset += piece) {
            const std::string_view part = input.substr(offset, piece);
            boost::system::error_code ec;
            asio::write(client, asio::buffer(part.data(), part.size()), ec);
            if (ec) {
                break;  // the server has closed the connection
            }
            // Lets the server take in this piece before the next is written; otherwise the pieces
            // could merge into one read.
            io.poll();
        }
        client.close();
        end.client_closed();

        // Bounded: a connection that keeps running ready handlers for this
        // long after its client left is as stuck as one that waits.
        for (int round = 0; round < 100000; ++round) {
            if (io.poll() == 0) {
                break;
            }
        }
        check(ended, "connection still open after the client left");
        // Nothing may stay behind either: a body or a timer still waiting
        // would hold its resources for ever.
        check(io.stopped(), "work left waiting after the connection ended");
        // The client never reads, so its buffer still holds all it received. It is copied because
        // the client is destroyed with this scope.
        output = std::string(client.str());
    }
    // Runs after the scope has closed, so lines logged while the connection is torn down are
    // checked too.
    check_log_lines();
    return Served{std::move(output), std::move(*answers)};
}

}  // namespace fuzz
