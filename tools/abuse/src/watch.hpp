// Many attacking connections watched at once until the relay closes them or
// the time is up: what each received and when it was closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace abuse {

struct Watched {
    std::unique_ptr<Socket> socket;
    std::string received;
    // Since the attack's start, once the relay closed or reset the connection.
    std::optional<Clock::duration> closed_after;
};

enum class Reading : bool {
    read,   // take what arrives (answers are counted)
    never,  // leave it in the socket: the client that never reads
};

// Polls every open connection until each is closed by the relay, `until`
// passes or go_on() says stop. Connections without a socket are skipped.
void watch(std::vector<Watched>& connections, Reading reading, Clock::time_point start,
           Clock::time_point until, const std::function<bool()>& go_on);

// "closed by the relay: 3 of 3, after 30.0 to 30.1 s" or "none of 3 closed
// by the relay within 40 s".
[[nodiscard]] std::string describe_closes(const std::vector<Watched>& connections,
                                          Clock::duration within);

// The answers of every connection, tallied.
[[nodiscard]] std::string describe_answers(const std::vector<Watched>& connections);

}  // namespace abuse
