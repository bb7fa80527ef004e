/*
 * Runs a real server on two threads for the tests and gives them ways to observe it. TestServer
 * spawns the accept loop, whose requests go to the handler, for instance a route table made by
 * route_handler(). Scripted body streams report each stage of their life to a shared Probe, on
 * which the test thread waits. On the client side, read_responses() collects bytes from a socket
 * and has parse_response() try them from the front until enough responses are complete.
 */
#include "http_test_support.hpp"

#include <unistd.h>

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http/bind.hpp"
#include "http/server.hpp"
#include "test_support/process.hpp"
#include "test_support/response_reader.hpp"

namespace live::http::test {

namespace asio = boost::asio;

// The counter is one of this object's own fields. Server threads raise it while the test thread
// reads it, so each access goes through mutex_.
void Probe::bump(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
}

int Probe::read(const int& counter) const {
    std::lock_guard lock(mutex_);
    return counter;
}

bool Probe::wait_for(const int& counter, int count) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a count reached earlier returns at once; `>=`
    // also accepts one that has already gone past.
    return changed_.wait_for(lock, patience, [&] { return counter >= count; });
}

namespace {

class ScriptedStream final : public BodyStream {
  public:
    ScriptedStream(std::vector<std::string> chunks, bool then_wait, std::shared_ptr<Probe> probe)
        : chunks_(std::move(chunks)), then_wait_(then_wait), probe_(std::move(probe)) {
        probe_->created();
    }
    ~ScriptedStream() override { probe_->destroyed(); }

    asio::awaitable<Next<Chunk>> next() override {
        probe_->next_called();
        if (index_ < chunks_.size()) {
            // Each call yields one chunk, and the call that ends or waits counts too: two chunks
            // read to BodyEnd make three next() calls.
            co_return std::make_shared<const std::string>(chunks_[index_++]);
        }
        if (!then_wait_) {
            co_return BodyEnd{};
        }
        asio::steady_timer quiet(co_await asio::this_coro::executor);
        // This timer never expires in practice, so only cancellation completes the wait.
        quiet.expires_at(std::chrono::steady_clock::time_point::max());
        // The wait below starts before this coroutine gives up its strand, so
        // nothing on the connection can come in between.
        probe_->parked();
        // as_tuple delivers the cancellation as an error code; a plain use_awaitable would throw
        // and skip the count below. If the coroutine is destroyed while suspended, nothing after
        // this line runs, and only destroyed() is counted.
        auto [ec] = co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            probe_->cancelled();
            co_return ClientGone{};
        }
        co_return BodyEnd{};
    }

  private:
    std::vector<std::string> chunks_;
    std::size_t index_ = 0;
    bool then_wait_;
    std::shared_ptr<Probe> probe_;
};

// Both parameters are taken by value, so the coroutine frame owns them for as long as the response
// takes.
asio::awaitable<Response> serve_route(std::shared_ptr<const Routes> routes, Request request) {
    auto it = routes->find(request.path());
    if (it == routes->end()) {
        co_return Response(404);
    }
    co_return it->second(request);
}

}  // namespace

std::unique_ptr<BodyStream> scripted_stream(std::vector<std::string> chunks, bool then_wait,
                                            std::shared_ptr<Probe> probe) {
    return std::make_unique<ScriptedStream>(std::move(chunks), then_wait, std::move(probe));
}

Handler route_handler(Routes routes) {
    auto shared = std::make_shared<const Routes>(std::move(routes));
    // The lambda is no coroutine itself: it hands a copy of the pointer to serve_route, which
    // therefore does not depend on the lambda's lifetime. Copies of the handler share one constant
    // table.
    return [shared](Request request) { return serve_route(shared, std::move(request)); };
}

Response text_response(unsigned status, std::string body) {
    Headers headers;
    headers.add("content-type", "text/plain");
    return Response(status, std::move(headers), Body(std::move(body)));
}

TestServer::TestServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      connections_(
          Connections::Limits{options.max_connections, options.max_connections_per_address}) {
    // Port 0 lets the system choose a free port, which is read back below. A failure throws before
    // any thread exists, so there is nothing to join.
    BindResult bound = bind_listener(io_.get_executor(), "127.0.0.1:0");
    if (!bound) {
        throw std::runtime_error("bind: " + bound.error());
    }
    acceptor_.emplace(std::move(bound).value());
    port_ = acceptor_->local_endpoint().port();
    // Two threads run io_, and the strand keeps steps of the accept loop from running at the same
    // time.
    asio::co_spawn(asio::make_strand(io_),
                   serve(*acceptor_, handler_, options, nullptr, connections_), asio::detached);
    // The threads start last, once the members they work with are set up.
    for (int i = 0; i < 2; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

TestServer::~TestServer() {
    // Whatever is still pending (the accept loop, open connections) is
    // destroyed with the io_context.
    io_.stop();
    // Both threads must be done before members are destroyed, and destroying a thread that is
    // still joinable would end the process.
    for (std::thread& t : threads_) {
        t.join();
    }
}

std::size_t parse_response(std::string_view data, bool no_body, bool at_end, WireResponse& out) {
    // Each attempt starts over from the front of `data`, so nothing of an earlier, incomplete one
    // may remain. After a return of 0, `out` can hold a partial body.
    out = WireResponse();
    live::test::ResponseReader::Options options;
    options.head_request = no_body;
    live::test::ResponseReader reader(options);
    const std::size_t used = reader.feed(data, [&out](std::string_view piece) {
        out.body += piece;
        out.chunks.emplace_back(piece);
    });
    // Bytes left over mean the reader stopped before the end of the data, so the close is not what
    // ends this response.
    if (at_end && used == data.size()) {
        reader.connection_closed();
    }
    if (!reader.complete()) {
        return 0;
    }
    out.status = reader.head().status;
    out.headers = reader.head().headers;
    out.chunked = reader.chunked();
    // The pieces of an unchunked body only reflect how it was fed, so they are dropped.
    if (!out.chunked) {
        out.chunks.clear();
    }
    return used;
}

std::vector<WireResponse> read_responses(LoopbackSocket& client, std::size_t count,
                                         std::string& pending, bool no_body) {
    std::vector<WireResponse> out;
    auto until = std::chrono::steady_clock::now() + patience;
    bool at_end = false;
    while (out.size() < count) {
        WireResponse response;
        std::size_t used = parse_response(pending, no_body, at_end, response);
        if (used > 0) {
            out.push_back(std::move(response));
            pending.erase(0, used);
            // Parses again before reading, since one read can bring several responses: if 180 of
            // 300 pending bytes are used, the other 120 are tried next.
            continue;
        }
        if (at_end || std::chrono::steady_clock::now() >= until) {
            break;
        }
        std::optional<std::string> more = client.receive(100ms);
        if (!more) {
            // Loops once more, because a body without framing becomes complete only when parsed
            // with at_end set.
            at_end = true;
        } else {
            pending += *more;
        }
    }
    return out;
}

std::optional<std::string> run_command(const std::string& program,
                                       const std::vector<std::string>& arguments) {
    // access() takes a path and does not search PATH, so a bare command name is looked for in the
    // working directory.
    if (::access(program.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The programs give up after 10 s themselves (--max-time, -t).
    return live::test::run_program(argv, live::test::Environment::inherited(), 15s).out;
}

}  // namespace live::http::test
