// The timing topics of the generated session, kept in step with its race:
// TimingData, TimingAppData, TimingStats, TopThree, LapCount, TrackStatus,
// RaceControlMessages and PitLaneTimeCollection. RaceFeed writes their
// documents for the initial state, then for each step of the race the updates
// that bring a client's copy to the race's new state, in the upstream's patch
// forms and with its PascalCase keys.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "data/value.hpp"
#include "race.hpp"
#include "random.hpp"

namespace replay {

// The (topic, update) pairs of one frame, in order.
using Updates = std::vector<std::pair<std::string, data::Value>>;

class RaceFeed {
  public:
    RaceFeed(Random& random, const race::Race& race, int total_laps);

    // Adds the initial documents of the topics above to state.
    void add_initial(data::Object& state);

    // Appends the updates for what one step of the race did; at is the step's
    // time in the recording.
    void add_updates(const std::vector<race::Event>& events, std::chrono::milliseconds at,
                     Updates& updates);

  private:
    // What a client has been sent of one car.
    struct Shown {
        int position = 0;
        std::string gap;
        std::string interval;
        double interval_seconds = 0;
        bool in_pit = false;
        bool pit_out = false;
        bool retired = false;
        int stint = 0;
        double pit_entry_time = 0;
        std::array<std::string, 3> sectors;
    };
    // A new stint's compound, sent a moment after the stint itself as the
    // upstream does.
    struct PendingCompound {
        std::chrono::milliseconds due;
        std::size_t car;
        int stint;
        race::Compound compound;
    };
    struct Step;

    void on(const race::SegmentPassed& event, Step& step);
    void on(const race::SectorCompleted& event, Step& step);
    void on(const race::LapCompleted& event, Step& step);
    void on(const race::RaceControl& event, Step& step);
    void add_chatter(Step& step);
    void add_car_changes(Step& step);
    void add_tower_changes(Step& step);
    [[nodiscard]] data::Value message(std::chrono::milliseconds at, data::Value fields) const;
    [[nodiscard]] std::string car_label(std::size_t car) const;

    Random& random_;
    const race::Race& race_;
    int total_laps_;
    std::array<Shown, race::car_count> shown_;
    std::array<std::size_t, 3> shown_top_three_{};
    int shown_lap_ = 0;
    race::TrackStatus shown_track_ = race::TrackStatus::clear;
    std::size_t messages_ = 0;
    std::vector<PendingCompound> pending_;
};

}  // namespace replay
