// The whole service in process, on two worker loops as the executable runs
// it, with the connections spread over them; stopped properly at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "data/value.hpp"
#include "service.hpp"
#include "worker_loops.hpp"

namespace live::test {

class RunningService {
  public:
    // Starts the service on 127.0.0.1 at a free port unless `options` names an
    // address; throws when it cannot start.
    explicit RunningService(ServiceOptions options);
    // Stops the service and waits until every task and connection has ended;
    // a service that does not stop within the patience fails the test.
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return service_->port(); }
    [[nodiscard]] Service& service() noexcept { return *service_; }

    // A copy of the live state document, taken under its lock; null while the
    // state is broken.
    [[nodiscard]] data::Value state() const;
    // Readers of the feed: the state itself and one per open event stream.
    [[nodiscard]] std::size_t readers() const;
    // Waits until the readers number `count`; false after the patience.
    bool wait_readers(std::size_t count) const;

  private:
    std::unique_ptr<WorkerLoops> loops_ = std::make_unique<WorkerLoops>(2);
    std::unique_ptr<Service> service_;
};

}  // namespace live::test
