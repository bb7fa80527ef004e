// In-process fixture of the service above the wire: the handler chain called
// directly, an app state fed by hand, and body streams read chunk by chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state.hpp"
#include "data/json.hpp"
#include "http/handler.hpp"

namespace live::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs io until the awaitable completes (at most `patience`); nothing when it
// has not completed by then.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> work,
                     std::chrono::milliseconds patience = 2000ms) {
    std::future<T> result = asio::co_spawn(io, std::move(work), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (result.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
        io.restart();
        io.run_for(5ms);
    }
    if (result.wait_for(0s) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

// Numbered in publishing order, as the fan-out numbers them.
inline client::consumers::PublishedPtr published(client::Message message) {
    static std::atomic<std::uint64_t> last_sequence{0};
    auto p = std::make_shared<client::consumers::Published>();
    p->sequence = ++last_sequence;
    p->message = std::make_shared<const client::Message>(std::move(message));
    return p;
}

inline client::consumers::PublishedPtr initial(const char* document) {
    return published(client::message::Initial{*data::read_json(document)});
}

inline client::consumers::PublishedPtr updates(
    std::vector<std::pair<const char*, const char*>> pairs) {
    client::message::Updates u;
    for (auto [topic, document] : pairs) {
        u.updates.push_back({topic, *data::read_json(document)});
    }
    return published(std::move(u));
}

// Sets the live state as the keeper would after folding in every message up
// to the one numbered `applied`.
inline void set_state(AppState& app, const char* document, std::uint64_t applied = 0) {
    auto guard = app.state->lock();
    **guard = *data::read_json(document);
    guard->mark_changed();
    guard->set_applied(applied);
}

// An app state whose live state document is set by hand, with the receiver
// that stands for the state keeper's.
struct TestApp {
    std::shared_ptr<AppState> app;
    client::consumers::Receiver keeper;
};

inline TestApp make_app(const char* document = "{}") {
    auto [tx, rx] =
        client::make_broadcast<client::consumers::PublishedPtr>(client::broadcast_capacity);
    auto app = std::make_shared<AppState>(AppState{std::move(tx), client::make_state()});
    set_state(*app, document);
    return TestApp{std::move(app), std::move(rx)};
}

inline asio::awaitable<http::Response> call(http::Handler handler, http::Request request) {
    co_return co_await handler(std::move(request));
}

inline asio::awaitable<std::optional<http::Chunk>> pull(http::BodyStream* body) {
    co_return co_await body->next();
}

}  // namespace live::test
