#include "http_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

namespace live::http::test {

namespace asio = boost::asio;

void Probe::created() {
    std::lock_guard lock(mutex_);
    ++created_;
    changed_.notify_all();
}

void Probe::next_called() {
    std::lock_guard lock(mutex_);
    ++next_calls_;
    changed_.notify_all();
}

void Probe::parked() {
    std::lock_guard lock(mutex_);
    ++parked_;
    changed_.notify_all();
}

void Probe::cancelled() {
    std::lock_guard lock(mutex_);
    ++cancelled_;
    changed_.notify_all();
}

void Probe::destroyed() {
    std::lock_guard lock(mutex_);
    ++destroyed_;
    changed_.notify_all();
}

int Probe::destroyed_count() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

int Probe::next_calls() const {
    std::lock_guard lock(mutex_);
    return next_calls_;
}

int Probe::cancelled_count() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Probe::wait_destroyed(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return destroyed_ >= count; });
}

bool Probe::wait_parked(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return parked_ >= count; });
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
            co_return std::make_shared<const std::string>(chunks_[index_++]);
        }
        if (!then_wait_) {
            co_return BodyEnd{};
        }
        asio::steady_timer quiet(co_await asio::this_coro::executor);
        quiet.expires_at(std::chrono::steady_clock::time_point::max());
        // The wait below starts before this coroutine gives up its strand, so
        // nothing on the connection can come in between.
        probe_->parked();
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
    BindResult bound = bind_listener(io_.get_executor(), "127.0.0.1:0");
    if (!bound) {
        throw std::runtime_error("bind: " + bound.error());
    }
    acceptor_.emplace(std::move(bound).value());
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(asio::make_strand(io_),
                   serve(*acceptor_, handler_, options, nullptr, connections_), asio::detached);
    for (int i = 0; i < 2; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

TestServer::~TestServer() {
    // Whatever is still pending (the accept loop, open connections) is
    // destroyed with the io_context.
    io_.stop();
    for (std::thread& t : threads_) {
        t.join();
    }
}

RawClient::RawClient(std::uint16_t port, const char* source, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (fd_ >= 0 && source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            throw std::runtime_error("bind to the source address failed");
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("connect failed");
    }
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> RawClient::receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        return std::string();
    }
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!receive(std::max(left, std::chrono::milliseconds(1)))) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> WireResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::size_t parse_response(std::string_view data, bool no_body, bool at_end, WireResponse& out) {
    out = WireResponse();
    std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return 0;
    }
    std::string_view head = data.substr(0, head_end + 2);
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.size() < 12) {
        return 0;
    }
    out.status = std::stoi(std::string(status_line.substr(9, 3)));
    for (std::size_t pos = line_end + 2; pos < head.size();) {
        std::size_t end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        out.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        pos = end + 2;
    }
    std::size_t pos = head_end + 4;
    if (no_body || out.status == 204 || out.status == 304) {
        return pos;
    }
    if (auto te = out.header("transfer-encoding"); te && lower(*te) == "chunked") {
        out.chunked = true;
        for (;;) {
            std::size_t size_end = data.find("\r\n", pos);
            if (size_end == std::string_view::npos) {
                return 0;
            }
            std::size_t size =
                std::stoul(std::string(data.substr(pos, size_end - pos)), nullptr, 16);
            std::size_t chunk_start = size_end + 2;
            if (data.size() < chunk_start + size + 2) {
                return 0;
            }
            if (size == 0) {
                return chunk_start + 2;
            }
            out.chunks.emplace_back(data.substr(chunk_start, size));
            out.body += out.chunks.back();
            pos = chunk_start + size + 2;
        }
    }
    if (auto length = out.header("content-length")) {
        std::size_t n = std::stoul(*length);
        if (data.size() < pos + n) {
            return 0;
        }
        out.body = data.substr(pos, n);
        return pos + n;
    }
    if (!at_end) {
        return 0;
    }
    out.body = data.substr(pos);
    return data.size();
}

std::vector<WireResponse> read_responses(RawClient& client, std::size_t count, std::string& pending,
                                         bool no_body) {
    std::vector<WireResponse> out;
    auto until = std::chrono::steady_clock::now() + patience;
    bool at_end = false;
    while (out.size() < count) {
        WireResponse response;
        std::size_t used = parse_response(pending, no_body, at_end, response);
        if (used > 0) {
            out.push_back(std::move(response));
            pending.erase(0, used);
            continue;
        }
        if (at_end || std::chrono::steady_clock::now() >= until) {
            break;
        }
        std::optional<std::string> more = client.receive(100ms);
        if (!more) {
            at_end = true;
        } else {
            pending += *more;
        }
    }
    return out;
}

std::optional<std::string> run_command(const std::string& program, const std::string& arguments) {
    if (::access(program.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    std::string command = program + " " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    ::pclose(pipe);
    return out;
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_end_);
}

bool StdoutCapture::wait_for(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (text_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{read_end_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = ::read(read_end_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace live::http::test
