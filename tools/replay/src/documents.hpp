// Small helpers for writing the generated session's documents: building JSON
// objects in place and the feed's text forms of times and numbers.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include "data/value.hpp"

namespace replay {

data::Value object(std::initializer_list<std::pair<std::string, data::Value>> members);

// Merges an update into a document under construction, as a client would.
void patch(data::Value& document, data::Value update);

// The session's clock: 2024-05-26T13:20:00.000Z plus offset, which may be
// negative (back to the race's start at 13:00) for what happened before the
// recording.
std::string timestamp(std::chrono::milliseconds offset);

// "1:31.234"
std::string lap_time(double seconds);

// printf's text of value, "%.3f" unless said otherwise.
std::string decimal(double value, const char* format = "%.3f");

}  // namespace replay
