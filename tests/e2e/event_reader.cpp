/*
 * Turns the client's body pieces into whole items, with catch_up() run inside the client's read
 * loop so that wait_items() counts what has just arrived.
 */
#include "event_reader.hpp"

namespace live::e2e {

bool EventReader::wait_items(std::size_t count, std::chrono::milliseconds limit) {
    return client_.read_until(
        [this, count] {
            catch_up();
            return items_.size() >= count;
        },
        limit);
}

void EventReader::catch_up() {
    const std::vector<std::string>& pieces = client_.pieces();
    while (decoded_.size() < pieces.size()) {
        const std::string& piece = pieces[decoded_.size()];
        decoded_.push_back(gzip_ ? decode_gzip_piece(decoder_, piece) : piece);
        // An item may span pieces, so the unfinished tail goes in front.
        std::string pending = std::move(rest_);
        pending += decoded_.back();
        for (std::string& item : split_items(pending, &rest_)) {
            items_.push_back(std::move(item));
        }
    }
}

}  // namespace live::e2e
