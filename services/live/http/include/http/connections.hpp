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

#include "tasks/task_group.hpp"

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

    // Called when the connection must end at once (a stop that ran out of
    // time): closes its stream, which ends every wait of the connection.
    // For as long as the scope lives, as with WakeScope.
    class AbortScope {
      public:
        AbortScope(Drain* drain, std::function<void()> abort) : drain_(drain) {
            drain_->abort_ = std::move(abort);
            if (drain_->aborted_) {
                drain_->abort_();
            }
        }
        ~AbortScope() { drain_->abort_ = nullptr; }
        AbortScope(const AbortScope&) = delete;
        AbortScope& operator=(const AbortScope&) = delete;

      private:
        Drain* drain_;
    };

    // For the server: ends the connection at once.
    void abort();

    // Set by the connection when a write of it made no progress for the
    // write timeout (its own deadline, or the kernel's TCP_USER_TIMEOUT): the
    // connection ends for that reason.
    [[nodiscard]] bool* write_timeout_flag() noexcept { return &write_timed_out_; }
    [[nodiscard]] bool write_timed_out() const noexcept { return write_timed_out_; }

  private:
    bool requested_ = false;
    bool aborted_ = false;
    bool write_timed_out_ = false;
    std::function<void()> wake_;
    std::function<void()> abort_;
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
            // The connection in the owner's group of tasks, when it has one.
            tasks::TaskGroup::Member member;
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
    // Each connection is a member of `group`, when given, while it is counted.
    explicit Connections(Limits limits, tasks::TaskGroup* group = nullptr)
        : limits_(limits), group_(group) {}
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Counts in a connection from `address` that runs on executor; nothing
    // when that would pass a limit (`per_address_full`, when given, tells
    // whether it was the address's). Once draining has begun, the new
    // connection is asked to finish at once.
    [[nodiscard]] std::optional<Registration> add(const boost::asio::any_io_executor& executor,
                                                  const boost::asio::ip::address& address = {},
                                                  bool* per_address_full = nullptr);

    // Asks every connection, now and later, to finish; each is asked on its
    // own executor. Safe from any thread.
    void drain_all();
    // Ends every connection at once, on its own executor (a stop whose time
    // is up). Safe from any thread.
    void abort_all();

    [[nodiscard]] std::size_t count() const;

  private:
    void remove(std::list<Registration::Entry>::iterator entry) noexcept;

    const Limits limits_{};
    tasks::TaskGroup* const group_ = nullptr;
    mutable std::mutex mutex_;
    std::list<Registration::Entry> entries_;
    // Connections per client address, kept only with a per-address limit.
    std::unordered_map<boost::asio::ip::address, std::size_t> per_address_;
    bool draining_ = false;
};

}  // namespace live::http
