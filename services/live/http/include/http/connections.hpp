// The server's open connections: counted, and asked to finish when the
// server stops.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

namespace live::http {

// One connection's side of a stop: whether the server has asked it to finish
// and how to wake it when it does. Touched on the connection's executor only.
class Drain {
  public:
    // The server asks the connection to finish: it reads no new request,
    // completes the response it is sending (an event stream ends with the
    // feed), then closes.
    [[nodiscard]] bool requested() const noexcept { return requested_; }

    // Called once the request to finish arrives (at once, if it already has):
    // wakes the connection wherever it waits. Replaced by the next call.
    void on_request(std::function<void()> wake);

    // Sets the wake function for as long as it lives, then none: the function
    // may refer to what lives in the scope that holds it.
    class WakeScope {
      public:
        WakeScope(Drain* drain, std::function<void()> wake) : drain_(drain) {
            drain_->on_request(std::move(wake));
        }
        ~WakeScope() { drain_->on_request(nullptr); }
        WakeScope(const WakeScope&) = delete;
        WakeScope& operator=(const WakeScope&) = delete;

      private:
        Drain* drain_;
    };

    // For the server: asks for the finish and calls the wake function.
    void request();

    // Set by the connection when a write of it made no progress for the
    // write timeout (its own deadline, or the kernel's TCP_USER_TIMEOUT): the
    // connection ends for that reason.
    [[nodiscard]] bool* write_timeout_flag() noexcept { return &write_timed_out_; }
    [[nodiscard]] bool write_timed_out() const noexcept { return write_timed_out_; }

  private:
    bool requested_ = false;
    bool write_timed_out_ = false;
    std::function<void()> wake_;
};

class Connections {
  public:
    // A registered connection: deregisters on destruction.
    class Registration {
      public:
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        ~Registration();

        [[nodiscard]] const std::shared_ptr<Drain>& drain() const noexcept { return entry_->drain; }

      private:
        friend class Connections;
        struct Entry {
            boost::asio::any_io_executor executor;
            boost::asio::ip::address address;
            std::shared_ptr<Drain> drain = std::make_shared<Drain>();
        };
        Registration(Connections* owner, std::list<Entry>::iterator entry)
            : owner_(owner), entry_(entry) {}

        Connections* owner_;
        std::list<Entry>::iterator entry_;
    };

    struct Limits {
        std::size_t total = 0;        // 0: no limit
        std::size_t per_address = 0;  // 0: no limit
    };

    Connections() = default;
    explicit Connections(Limits limits) : limits_(limits) {}
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Counts in a connection from `address` that runs on executor; nothing
    // when that would pass a limit. Once draining has begun, the new
    // connection is asked to finish at once.
    [[nodiscard]] std::optional<Registration> add(const boost::asio::any_io_executor& executor,
                                                  const boost::asio::ip::address& address = {});

    // Asks every connection, now and later, to finish; each is asked on its
    // own executor. Safe from any thread.
    void drain_all();

    [[nodiscard]] std::size_t count() const;

  private:
    void remove(std::list<Registration::Entry>::iterator entry) noexcept;

    const Limits limits_{};
    mutable std::mutex mutex_;
    std::list<Registration::Entry> entries_;
    // Connections per client address, kept only with a per-address limit.
    std::unordered_map<boost::asio::ip::address, std::size_t> per_address_;
    bool draining_ = false;
};

}  // namespace live::http
