/*
 * Keeps the list of live connections, enforces their limits and passes stop requests to them. A
 * Registration stands for one list entry and removes it when destroyed. The mutex guards the list
 * and the counts, while each Drain is touched only through work posted to its connection's
 * executor.
 */
#include "http/connections.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace live::http {

// A request made before the callback was set is not lost: the new callback runs at once.
void Drain::on_request(std::function<void()> wake) {
    wake_ = std::move(wake);
    if (requested_ && wake_) {
        wake_();
    }
}

void Drain::request() {
    if (std::exchange(requested_, true)) {
        return;
    }
    if (wake_) {
        wake_();
    }
}

void Drain::abort() {
    aborted_ = true;
    if (abort_) {
        abort_();
    }
}

// Leaves the source without an owner, so only one destructor removes the entry.
Connections::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

Connections::Registration::~Registration() {
    if (owner_ != nullptr) {
        owner_->remove(entry_);
    }
}

std::optional<Connections::Registration> Connections::add(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address& address,
    bool* per_address_full) {
    std::lock_guard lock(mutex_);
    if (limits_.total != 0 && entries_.size() >= limits_.total) {
        return std::nullopt;
    }
    if (limits_.per_address != 0) {
        // A new address starts at 0 and so always passes a nonzero limit. With a limit of 2, the
        // third connection finds 2 and is refused without being counted.
        std::size_t& from_address = per_address_[address];
        if (from_address >= limits_.per_address) {
            if (per_address_full != nullptr) {
                *per_address_full = true;
            }
            return std::nullopt;
        }
        ++from_address;
    }
    entries_.push_back(Registration::Entry{
        executor, address, group_ != nullptr ? group_->join() : tasks::TaskGroup::Member()});
    auto entry = std::prev(entries_.end());
    // drain_all() reached only the entries of its time, so a later one is told here.
    if (draining_) {
        boost::asio::post(executor, [drain = entry->drain] { drain->request(); });
    }
    return Registration(this, entry);
}

void Connections::drain_all() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (const Registration::Entry& entry : entries_) {
        // Captures the drain, not the entry, which may be erased before this runs.
        boost::asio::post(entry.executor, [drain = entry.drain] { drain->request(); });
    }
}

void Connections::abort_all() {
    std::lock_guard lock(mutex_);
    for (const Registration::Entry& entry : entries_) {
        boost::asio::post(entry.executor, [drain = entry.drain] { drain->abort(); });
    }
}

std::size_t Connections::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void Connections::remove(std::list<Registration::Entry>::iterator entry) noexcept {
    std::lock_guard lock(mutex_);
    if (limits_.per_address != 0) {
        auto counted = per_address_.find(entry->address);
        if (counted != per_address_.end() && --counted->second == 0) {
            // Dropping a count at zero keeps the map from growing with every address ever seen.
            per_address_.erase(counted);
        }
    }
    entries_.erase(entry);
}

}  // namespace live::http
