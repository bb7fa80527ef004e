// N event-stream clients on one thread: non-blocking connections to
// "/api/sse" on loopback, read through epoll, each decoding its own stream,
// over HTTP/1.1 (plain or gzip) or cleartext HTTP/2, each with its own topic
// selection and, when it comes back, the id of the last event it had.
// Per event they note the kernel's receive time and the stamp it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"
#include "stream_decoder.hpp"
#include "upstream.hpp"

namespace fanout {

// What one client asks for, and where it comes back from.
struct ClientPlan {
    std::string topics;         // the topics parameter's value; empty: the whole feed
    std::string last_event_id;  // sent as Last-Event-ID; empty: none
    // The stamp of the last update it had before it left; none: a new client.
    std::uint64_t resume_seq = UINT64_MAX;
    std::size_t group = 0;  // for the bytes counted by group
};

struct WindowCounts {
    std::uint64_t delivered = 0;              // updates with a stamp inside the window
    std::uint64_t lost = 0;                   // window stamps a connected client never got
    std::uint64_t out_of_order = 0;           // stamps not above the client's previous one
    std::vector<std::uint32_t> latencies_us;  // per delivered update
    // Per window frame, the latency of its first delivery to any client: the
    // relay's own path (upstream read, parse, publish) without the fan-out.
    std::vector<std::uint32_t> first_latencies_us;
    // Per read, how long the bytes waited in the socket for this program to
    // read them (kernel receive time to the read): the driver's own delay,
    // which the latencies above do not include.
    std::vector<std::uint32_t> read_delays_us;
    // Bytes read in the window and connected clients, by the clients' group.
    std::vector<std::uint64_t> group_bytes;
    std::vector<std::size_t> group_clients;
};

class ClientPool {
  public:
    // The first client reads every event's data as JSON.
    ClientPool(std::uint16_t port, Variant variant, const Upstream& upstream);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Starts count more connections of the whole feed.
    void open(std::size_t count);
    // Starts one more connection per plan.
    void open(const std::vector<ClientPlan>& plans);
    // Handles whatever the sockets have, waiting at most timeout_ms for it.
    void poll(int timeout_ms);

    [[nodiscard]] std::size_t opened() const noexcept { return clients_.size(); }
    // Clients that have received their first event: an "initial", or for a
    // client that comes back, a missed update.
    [[nodiscard]] std::size_t ready() const noexcept { return ready_; }
    [[nodiscard]] std::size_t failed() const noexcept { return failed_; }
    [[nodiscard]] const std::string& first_error() const noexcept { return first_error_; }
    [[nodiscard]] std::uint64_t bytes_read() const noexcept { return bytes_read_; }
    // "initial" events beyond each client's first one (the server resending
    // the state to a client that fell behind, or after an upstream reconnect).
    [[nodiscard]] std::uint64_t resyncs() const noexcept { return resyncs_; }
    // Every "initial" and "update" event received, all clients.
    [[nodiscard]] std::uint64_t initials() const noexcept { return initials_; }
    [[nodiscard]] std::uint64_t updates() const noexcept { return updates_; }
    // Stamps a client's stream went past without their update (after its
    // previous update, or after where it came back from), and updates whose
    // stamp was not above the one before; all clients, the whole life.
    [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }
    [[nodiscard]] std::uint64_t repeated() const noexcept { return repeated_; }
    [[nodiscard]] std::uint64_t invalid_events() const noexcept { return invalid_; }
    [[nodiscard]] std::uint64_t unstamped_updates() const noexcept { return unstamped_; }
    // Reads whose receive time came from the kernel, and the others.
    [[nodiscard]] std::uint64_t kernel_stamped_reads() const noexcept { return kernel_times_; }
    [[nodiscard]] std::uint64_t user_stamped_reads() const noexcept { return user_times_; }

    // From now on, updates stamped from first on are counted and timed.
    void start_window(std::uint64_t first);
    // Updates stamped after last are no longer counted.
    void end_window(std::uint64_t last) noexcept { window_last_ = last; }
    // Every connected client has received an update stamped seq or later.
    [[nodiscard]] bool caught_up(std::uint64_t seq) const noexcept;
    // From now on, back() looks at the "initial" events that come after.
    void mark() noexcept;
    // Every connected client has, since it opened or since mark(), received
    // an update stamped seq or later (after where it came back from) or an
    // "initial" event: it holds the state of seq.
    [[nodiscard]] bool back(std::uint64_t seq) const noexcept;
    [[nodiscard]] WindowCounts window_counts();

    // Time from opening each ready client to its first event, in ms.
    [[nodiscard]] std::vector<double> time_to_initial_ms() const;

    // Each connected client as it would come back: its plan with the id of
    // its last event and the stamp of its last update.
    [[nodiscard]] std::vector<ClientPlan> comebacks() const;

  private:
    struct Client;
    void handle(Client& client, std::uint32_t events);
    void send_request(Client& client);
    [[nodiscard]] std::string request_of(const ClientPlan& plan) const;
    void read(Client& client);
    void write_h2(Client& client);
    void watch(Client& client, std::uint32_t events);
    void drop(Client& client, const std::string& reason);

    const std::uint16_t port_;
    const Variant variant_;
    const Upstream& upstream_;
    const int epoll_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<char> buffer_;
    std::size_t ready_ = 0;
    std::size_t failed_ = 0;
    std::string first_error_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t resyncs_ = 0;
    std::uint64_t initials_ = 0;
    std::uint64_t updates_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t invalid_ = 0;
    std::uint64_t unstamped_ = 0;
    std::uint64_t kernel_times_ = 0;
    std::uint64_t user_times_ = 0;
    std::uint64_t window_first_ = UINT64_MAX;
    std::uint64_t window_last_ = UINT64_MAX;
    std::uint64_t out_of_order_ = 0;
    std::vector<std::uint32_t> latencies_us_;
    std::vector<std::uint32_t> first_latencies_us_;  // by stamp - window_first_
    std::vector<std::uint32_t> read_delays_us_;
    std::vector<Event> events_;
};

}  // namespace fanout
