// In-process fixture of the service above the wire: the handler chain called
// directly, an app state fed by hand, and body streams read chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state.hpp"
#include "compression/rendered_event.hpp"
#include "data/json.hpp"
#include "feed/publisher.hpp"
#include "feed/sse_text.hpp"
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

inline client::Message initial(const char* document) {
    return client::message::Initial{*data::read_json(document)};
}

inline client::Message updates(std::vector<std::pair<const char*, const char*>> pairs) {
    client::message::Updates u;
    for (auto [topic, document] : pairs) {
        u.updates.push_back({topic, *data::read_json(document)});
    }
    return u;
}

// An app state whose feed is published to by hand, the way the sequencer
// publishes: each message rendered, applied and published in one step.
class TestFeed {
  public:
    // The state starts as `document`; the shared stream starts with the first
    // message published.
    explicit TestFeed(const char* document = "{}",
                      std::uint64_t keyframe_every = compression::keyframe_interval,
                      feed::LiveStateOptions options = {})
        : publisher_(feed::Publisher::Options{keyframe_every}) {
        app->feed = std::make_shared<feed::LiveState>(
            std::move(options), [fail = fail_next_](const client::Message&) {
                if (*fail) {
                    throw std::runtime_error("injected failure");
                }
            });
        const client::Message start = initial(document);
        app->feed->publish(start, std::make_shared<feed::Published>(
                                      ++sequence_, feed::Published::Clock::now(),
                                      std::make_shared<const compression::RenderedEvent>(
                                          compression::plain_event(feed::sse_event(start))),
                                      true, ""));
    }

    // Publishes the message as the sequencer does; gives its whole-feed event.
    compression::RenderedEventPtr publish(const client::Message& message) {
        ++sequence_;
        std::shared_ptr<feed::Published> item =
            publisher_.render(message, sequence_, app->feed->own_id(sequence_), std::nullopt,
                              app->feed->topic_sets());
        compression::RenderedEventPtr event = item->all();
        feed::Published& rendered = *item;
        app->feed->publish(message, std::move(item), [&](const feed::TopicSet& set) {
            publisher_.render_for(rendered, message, std::nullopt, set);
        });
        return event;
    }

    // Publishes a message that fails to apply: the state is broken until the
    // next Initial.
    void break_state() {
        *fail_next_ = true;
        publish(updates({}));
        *fail_next_ = false;
    }

    std::shared_ptr<AppState> app = std::make_shared<AppState>();

  private:
    std::shared_ptr<bool> fail_next_ = std::make_shared<bool>(false);
    feed::Publisher publisher_;
    std::uint64_t sequence_ = 0;
};

inline asio::awaitable<http::Response> call(http::Handler handler, http::Request request) {
    co_return co_await handler(std::move(request));
}

inline asio::awaitable<http::Next<http::Chunk>> pull(http::BodyStream* body) {
    co_return co_await body->next();
}

}  // namespace live::test
