/*
 * Sends one request over a loopback connection and gathers the response, with HTTP/1.1 and HTTP/2
 * behind one interface. A client connects and sends in its constructor; after that the response
 * advances only while a test is inside read_until(). There a private take() copies what the
 * protocol reader has parsed into the base class fields, and the caller's condition is judged on
 * those. A finished response sets complete_ but not ended_, so a connection can be complete and
 * still open.
 */
#include "sse_client.hpp"

#include <algorithm>
#include <stdexcept>

#include "test_support/h2_client.hpp"
#include "test_support/loopback_socket.hpp"
#include "test_support/response_reader.hpp"

namespace live::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// How long one receive may block: the time left, held between 0 and 50 ms. With 120 ms left it
// gives 50, with 30 left it gives 30, and past the deadline the negative remainder becomes 0.
std::chrono::milliseconds slice_of(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
}

// HTTP/1.1 on a raw socket. The response is read as it arrives: the head,
// then the body by its framing (chunked, content-length, or up to the close).
class Http1Client final : public Client {
  public:
    Http1Client(std::uint16_t port, const std::string& method, const std::string& path,
                const HeaderList& headers, ClientOptions options)
        : socket_(port, test::SocketOptions{options.receive_buffer, {}, {}}),
          reader_(reader_options(method)) {
        std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
        for (const auto& [name, value] : headers) {
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n";
        if (!socket_.send(request)) {
            throw std::runtime_error("sending the request failed");
        }
    }

    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
        const auto until = Clock::now() + limit;
        for (;;) {
            // Tested before any receive, so a condition that already holds succeeds even after
            // close().
            if (done()) {
                return true;
            }
            if (ended_ || Clock::now() >= until) {
                return done();
            }
            if (std::optional<std::string> got = socket_.receive(slice_of(until))) {
                take(*got);
            } else {
                // The reader is told of the close before complete() is read, because a body framed
                // by the close is whole only now. The next round lets done() see the new flags.
                ended_ = true;
                reader_.connection_closed();
                complete_ = reader_.complete();
            }
        }
    }

    void close() override {
        socket_.close();
        ended_ = true;
    }

  private:
    static test::ResponseReader::Options reader_options(const std::string& method) {
        test::ResponseReader::Options options;
        // A HEAD response may announce a body length with no body after it, so the reader has to
        // know the method.
        options.head_request = method == "HEAD";
        return options;
    }

    void take(std::string_view bytes) {
        reader_.feed(bytes, [this](std::string_view piece) { add_piece(std::string(piece)); });
        if (reader_.failed()) {
            throw std::runtime_error("HTTP/1.1 response: " + reader_.error());
        }
        // Status 0 marks a head not yet copied, so the copy is made once. It happens in the same
        // call that adds the first pieces, so done() does not see a body without its head.
        if (reader_.head_done() && head_.status == 0) {
            head_.status = reader_.head().status;
            head_.headers = reader_.head().headers;
        }
        complete_ = reader_.complete();
    }

    test::LoopbackSocket socket_;
    test::ResponseReader reader_;
};

// HTTP/2 with prior knowledge, one stream per connection. Every DATA frame of
// the stream is kept as one piece.
class Http2Client final : public Client {
  public:
    Http2Client(std::uint16_t port, const std::string& method, const std::string& path,
                const HeaderList& headers, ClientOptions options)
        : session_(port, test::H2Options{options.receive_buffer, options.window, true}) {
        stream_id_ = session_.request(method, path, headers);
        if (stream_id_ < 0 || !session_.flush()) {
            throw std::runtime_error("sending the request failed");
        }
    }

    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
        // Stops early once the stream or the connection has ended.
        session_.run_until(
            [&] {
                take();
                return ended_ || done();
            },
            limit);
        // The wait can also end on the limit, so take over once more before the final verdict.
        take();
        return done();
    }

    void close() override {
        session_.close();
        ended_ = true;
    }

    bool cancel() {
        // ended_ is left alone here; take() sets it once the stream shows as closed but
        // incomplete.
        session_.reset(stream_id_);
        return session_.flush();
    }

  private:
    // Takes over what the session has received for the stream since the
    // last call.
    void take() {
        const test::H2Client::Stream& stream = session_.stream(stream_id_);
        head_.status = stream.status;
        head_.headers = stream.headers;
        // pieces_ doubles as the cursor: with 3 pieces held and 5 in the stream, indexes 3 and 4
        // are copied. The arrival times are those of this copy.
        while (pieces_.size() < stream.pieces.size()) {
            add_piece(stream.pieces[pieces_.size()]);
        }
        complete_ = stream.complete;
        // Reset before the response was whole, or the connection is gone.
        ended_ = ended_ || session_.ended() || (stream.closed && !stream.complete);
    }

    test::H2Client session_;
    std::int32_t stream_id_ = -1;
};

}  // namespace

std::string_view name_of(Protocol protocol) {
    return protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2";
}

std::string Client::body() const {
    std::string all;
    for (const std::string& piece : pieces_) {
        all += piece;
    }
    return all;
}

// Keeps both vectors the same length, so arrivals_[i] belongs to pieces_[i].
void Client::add_piece(std::string piece) {
    pieces_.push_back(std::move(piece));
    arrivals_.push_back(Clock::now());
}

std::unique_ptr<Client> Client::open(Protocol protocol, std::uint16_t port, std::string method,
                                     std::string path, HeaderList headers, ClientOptions options) {
    if (protocol == Protocol::http1) {
        return std::make_unique<Http1Client>(port, method, path, headers, options);
    }
    return std::make_unique<Http2Client>(port, method, path, headers, options);
}

bool cancel_stream(Client& client) {
    auto* h2 = dynamic_cast<Http2Client*>(&client);
    return h2 != nullptr && h2->cancel();
}

std::unique_ptr<Client> fetch(Protocol protocol, std::uint16_t port, std::string method,
                              std::string path, HeaderList headers) {
    auto client =
        Client::open(protocol, port, std::move(method), std::move(path), std::move(headers));
    // The result is dropped: after a timeout or an early end the client comes back incomplete, so
    // callers that need the whole response check complete().
    client->wait_complete();
    return client;
}

HeaderList encoding_headers(bool gzip) {
    return gzip ? HeaderList{{"accept-encoding", "gzip"}} : HeaderList{};
}

}  // namespace live::e2e
