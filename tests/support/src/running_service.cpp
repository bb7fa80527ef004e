/*
 * Runs the service inside the test process on its own event loops, from construction to
 * destruction. The constructor starts the service and then the loops; the destructor asks it to
 * stop and waits a bounded time, so a hang becomes a test failure. The accessors read the feed of
 * the running service.
 */
#include "test_support/running_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "test_support/eventually.hpp"

namespace live::test {

using namespace std::chrono_literals;

namespace {

constexpr auto patience = 20s;

bool within_patience(const std::function<bool()>& done) {
    return eventually(done, patience, 2ms);
}

}  // namespace

RunningService::RunningService(ServiceOptions options) {
    // Port 0 lets the system pick a free port, so tests can run side by side. Passing the default
    // address explicitly has the same effect as leaving it out.
    if (options.address == ServiceOptions().address) {
        options.address = "127.0.0.1:0";
    }
    options.connection_executors = loops_->all();
    auto started = Service::start(loops_->first(), std::move(options));
    if (!started) {
        throw std::runtime_error("the service did not start: " + started.error());
    }
    service_ = std::move(started).value();
    loops_->start();
}

RunningService::~RunningService() {
    service_->stop();
    if (within_patience([this] { return service_->stopped(); })) {
        service_.reset();
        loops_.reset();
        return;
    }
    ADD_FAILURE() << "the service did not stop: " << service_->connections() << " connections open";
    // Its tasks still refer to it: the loops go first, with everything
    // pending on them, and the service is left as it is.
    loops_.reset();
    std::ignore = service_.release();
}

data::Value RunningService::state() const {
    // Copied inside the callback, so the caller holds a document of its own.
    data::Value copy;
    service_->app()->feed->read([&copy](const data::Value& document) { copy = document; });
    return copy;
}

std::size_t RunningService::readers() const {
    return service_->app()->feed->readers();
}

bool RunningService::wait_readers(std::size_t count) const {
    return within_patience([&] { return readers() == count; });
}

}  // namespace live::test
