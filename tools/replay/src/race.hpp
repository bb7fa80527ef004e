// The race behind the generated session: 20 cars driven in steps of race time,
// with lap and sector times, tyres that wear, pit stops, flags, safety cars
// and retirements, and the order and gaps that a timing screen shows. No feed
// documents here: race_feed.cpp turns the race into the upstream's topics.
#pragma once

#include <array>
#include <cstddef>
#include <variant>
#include <vector>

#include "random.hpp"

namespace replay::race {

inline constexpr std::size_t car_count = 20;
inline constexpr double ideal_lap = 90.0;  // seconds of race time
inline constexpr std::array<int, 3> segments_in_sector = {8, 9, 10};
inline constexpr int segments_per_lap = 27;
inline constexpr int leader_laps_at_start = 11;  // completed laps when the session starts

enum class Compound { soft, medium, hard };
[[nodiscard]] const char* name_of(Compound compound);

enum class TrackStatus { clear, yellow, safety_car, virtual_safety_car, virtual_safety_car_ending };

// A set of tyres the car has finished with.
struct PastStint {
    Compound compound;
    int laps;
};

struct Car {
    double skill = 0;      // seconds a lap slower than the ideal lap, before the tyres
    double distance = 0;   // laps since the start of the race
    double lap_noise = 0;  // this lap's own variation, seconds
    Compound compound = Compound::medium;
    int tyre_age = 0;  // laps on this set
    int stint = 0;     // index of the current stint, 0 for the first set
    std::vector<PastStint> past_stints;
    int planned_stop_age = 0;  // tyre age at which the car pits under green
    int pit_stops = 0;
    bool box_this_lap = false;
    double pit_loss_left = 0;  // seconds still to lose in the pit lane; > 0 while in it
    bool pit_out = false;      // left the pits and has not completed a sector since
    bool retired = false;
    int retired_rank = 0;  // 1 for the first car to retire, 2 for the next
    // Timing points are the ends of the segments (mini-sectors); point p lies
    // at (p + 1) / segments_per_lap laps. crossings[i] is the race time at
    // which the car passed point first_point + i.
    long first_point = 0;
    long next_point = 0;
    std::vector<double> crossings;
    double sector_start = 0;
    double lap_start = 0;
    double best_lap = 0;
    std::array<double, 3> best_sectors{};

    [[nodiscard]] bool in_pit() const { return pit_loss_left > 0; }
    [[nodiscard]] int laps() const { return static_cast<int>(next_point / segments_per_lap); }
    [[nodiscard]] long last_point() const { return next_point - 1; }
    [[nodiscard]] double crossing(long point) const {
        return crossings[static_cast<std::size_t>(point - first_point)];
    }
};

// A car passed the end of a segment of a sector; status is the feed's colour
// code of the segment.
struct SegmentPassed {
    std::size_t car;
    int sector;
    int segment;
    int status;
};

struct SectorCompleted {
    std::size_t car;
    int sector;
    double seconds;
    bool personal_best;
    bool overall_best;
};

struct LapCompleted {
    std::size_t car;
    int laps;  // completed laps, this one included
    double seconds;
    bool personal_best;
    bool overall_best;
};

// What race control announces. track_sector is set for yellow flags and their
// clearing; car is the car that stopped and caused a safety car, or car_count.
enum class Call {
    yellow_flag,
    sector_clear,
    virtual_safety_car,
    virtual_safety_car_ending,
    safety_car,
    safety_car_in_this_lap,
    track_clear,
    drs_disabled,
    drs_enabled,
};

struct RaceControl {
    Call call;
    int track_sector = 0;
    std::size_t car = car_count;
};

using Event = std::variant<SegmentPassed, SectorCompleted, LapCompleted, RaceControl>;

// One line of the timing screen. Behind a car that is a lap or more down the
// gap reads in laps; gaps never decrease down the order and each interval is
// the difference of two gaps, as the screen shows them.
struct TowerLine {
    std::size_t car;
    int laps_down = 0;
    double gap = 0;  // seconds behind the leader
    int interval_laps = 0;
    double interval = 0;  // seconds behind the car one place ahead
};

class Race {
  public:
    explicit Race(Random& random);

    // Advances the race by seconds of race time; returns what happened, in order.
    std::vector<Event> step(double seconds);

    [[nodiscard]] const Car& car(std::size_t index) const { return cars_[index]; }
    [[nodiscard]] TrackStatus track_status() const { return status_; }
    [[nodiscard]] double time() const { return time_; }
    [[nodiscard]] double elapsed() const { return time_ - start_time_; }
    // The lap the leader is on: its completed laps plus one.
    [[nodiscard]] int leader_lap() const;
    // The timing screen: running cars by the last timing point they passed
    // (further first, earlier first), then retired cars, the latest first.
    [[nodiscard]] std::vector<TowerLine> tower() const;

  private:
    void start_incident(std::vector<Event>& events);
    // Back to racing: the track is clear, DRS is enabled two laps later, and
    // the next incident comes after between `earliest` and `latest` seconds.
    void clear_track(std::vector<Event>& events, double earliest, double latest);
    void direct(std::vector<Event>& events);
    void drive(std::size_t index, double speed, double previous_time, std::vector<Event>& events);
    void pass_point(std::size_t index, double at, std::vector<Event>& events);
    void complete_lap(Car& car);
    void leave_pits(Car& car);
    [[nodiscard]] double green_speed(const Car& car) const;
    [[nodiscard]] std::vector<std::size_t> road_order() const;
    [[nodiscard]] bool neutralised() const;

    Random& random_;
    std::array<Car, car_count> cars_;
    double time_ = 0;
    double start_time_ = 0;
    std::array<double, 3> overall_best_sectors_{};
    double overall_best_lap_ = 0;

    TrackStatus status_ = TrackStatus::clear;
    int yellow_sector_ = 0;
    double phase_end_ = 0;
    bool in_this_lap_called_ = false;
    double next_incident_ = 0;
    double drs_enabled_at_ = -1;
    int incidents_ = 0;
    int retirements_ = 0;
};

}  // namespace replay::race
