/*
 * Simulates drifting weather with a single shower whose window is drawn once, at construction.
 * Each update first decides whether a report is due, then nudges the stored readings and renders
 * them. Calls are expected with rising times, since every report moves the next due time on.
 */
#include "weather.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "documents.hpp"

namespace replay {

using data::Value;

namespace {

constexpr std::chrono::milliseconds report_interval{10000};

std::chrono::milliseconds share_of(std::chrono::milliseconds whole, double share) {
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(whole.count()) * share));
}

}  // namespace

// rain_from_ is initialised before rain_until_, which builds on it. With a session of 180 s and
// draws of 0.4 and 0.15, rain falls from 72 s up to 99 s.
Weather::Weather(Random& random, std::chrono::milliseconds session)
    : random_(random),
      rain_from_(share_of(session, random.uniform(0.35, 0.55))),
      rain_until_(rain_from_ + share_of(session, random.uniform(0.1, 0.2))) {}

Value Weather::document(bool with_everything) const {
    Value d = object({{"AirTemp", Value(decimal(air_, "%.1f"))},
                      {"TrackTemp", Value(decimal(track_, "%.1f"))},
                      {"Humidity", Value(decimal(humidity_, "%.1f"))},
                      {"Rainfall", Value(raining_ ? "1" : "0")},
                      {"WindSpeed", Value(decimal(wind_speed_, "%.1f"))},
                      {"_kf", Value(true)}});
    if (with_everything) {
        patch(d, object({{"Pressure", Value(decimal(pressure_, "%.1f"))},
                         {"WindDirection", Value(std::to_string(std::lround(wind_direction_)))}}));
    }
    return d;
}

Value Weather::initial() const {
    return document(true);
}

std::optional<Value> Weather::update(std::chrono::milliseconds at) {
    const bool rain = at >= rain_from_ && at < rain_until_;
    // A change of rain reports at once, and the next regular report then falls ten seconds after
    // it.
    if (at < next_report_ && rain == raining_) {
        return std::nullopt;
    }
    next_report_ = at + report_interval;
    raining_ = rain;
    // A wet track cools, and the air grows damp.
    air_ += random_.uniform(-0.2, 0.2) - (raining_ ? 0.3 : 0);
    track_ += random_.uniform(-0.6, 0.6) - (raining_ ? 2.5 : 0);
    humidity_ = std::clamp(humidity_ + random_.uniform(-1, 1) + (raining_ ? 6 : 0), 30.0, 98.0);
    pressure_ += random_.uniform(-0.2, 0.2);
    wind_speed_ = std::max(0.0, wind_speed_ + random_.uniform(-0.4, 0.4) + (raining_ ? 0.6 : 0));
    // Adding 360 keeps fmod's argument positive when the step crosses north: 5 - 12 + 360 gives
    // 353.
    wind_direction_ = std::fmod(wind_direction_ + random_.uniform(-12, 12) + 360, 360);
    return document(random_.chance(2));
}

}  // namespace replay
