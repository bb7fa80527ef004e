// Shared pieces of the client tests: running one coroutine to completion,
// settings for a loopback upstream, and the supervisor run against them.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/client.hpp"
#include "client/supervisor.hpp"

namespace client_test {

// Runs task on a fresh single-threaded context; throws if it throws or does
// not finish within the limit.
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) {
            result.emplace(std::move(value));
        }
    });
    context.run_for(limit);
    if (error) {
        std::rethrow_exception(error);
    }
    if (!result) {
        throw std::runtime_error("the task did not finish in time");
    }
    return std::move(*result);
}

// Settings for a replay server on loopback: no WS_URL override, OpenSSL's
// built-in trust store, no proxy.
inline client::UpstreamSettings settings_for(const std::string& base, bool secure) {
    client::UpstreamSettings settings;
    settings.base = base;
    settings.secure = secure;
    return settings;
}

// A WS_URL override that gives url at every attempt.
inline std::function<std::optional<std::string>()> fixed_ws_url(std::string url) {
    return [url = std::move(url)] { return std::optional<std::string>(url); };
}

using Times = std::vector<std::chrono::steady_clock::time_point>;

// Notes when each connection attempt begins.
inline boost::asio::awaitable<client::supervisor::ConnectResult> timed(
    client::supervisor::Connect connect, std::shared_ptr<Times> begun) {
    begun->push_back(std::chrono::steady_clock::now());
    co_return co_await connect();
}

// Runs the supervisor on settings until `attempts` connection attempts have
// ended (and been logged), or 20 seconds have passed; gives the times at
// which attempts began.
inline Times supervise(client::UpstreamSettings settings, std::size_t attempts,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
    namespace asio = boost::asio;
    asio::io_context io;
    auto begun = std::make_shared<Times>();
    client::supervisor::Options options;
    options.pause = pause;
    options.connect = [connect = client::supervisor::upstream_connect(std::move(settings)), begun] {
        return timed(connect, begun);
    };
    client::supervisor::Supervisor supervisor(io.get_executor(), std::move(options));
    asio::cancellation_signal stop;
    asio::co_spawn(io, supervisor.run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (begun->size() <= attempts && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(100));
    }
    stop.emit(asio::cancellation_type::terminal);
    supervisor.close();
    io.run_for(std::chrono::milliseconds(200));
    return *begun;
}

}  // namespace client_test
