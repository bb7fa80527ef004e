// The weather of the generated session: temperatures, humidity, pressure and
// wind that drift, and one shower that wets the track for a while.
#pragma once

#include <chrono>
#include <optional>

#include "data/value.hpp"
#include "random.hpp"

namespace replay {

class Weather {
  public:
    Weather(Random& random, std::chrono::milliseconds session);

    // The WeatherData document of the initial state.
    [[nodiscard]] data::Value initial() const;

    // A WeatherData update when the station reports at this time of the
    // recording: every ten seconds, and whenever the rain starts or stops.
    std::optional<data::Value> update(std::chrono::milliseconds at);

  private:
    [[nodiscard]] data::Value document(bool with_everything) const;

    Random& random_;
    std::chrono::milliseconds rain_from_;
    std::chrono::milliseconds rain_until_;
    std::chrono::milliseconds next_report_{5000};
    bool raining_ = false;
    double air_ = 24.1;
    double track_ = 41.7;
    double humidity_ = 48.0;
    double pressure_ = 1012.3;
    double wind_speed_ = 1.8;
    double wind_direction_ = 212;
};

}  // namespace replay
