/*
 * Simulates a race in time steps, with each car's position kept as a distance in laps. The
 * constructor sets up a race already under way, with past crossing times filled in. Each step
 * first lets direct change the track status, then moves the cars in the pit lane, then those on
 * the road from front to back; drive and pass_point turn that movement into segment, sector and
 * lap events. tower ranks the cars by recorded crossings, not by distance. Random draws share one
 * generator, so adding or reordering a draw changes what follows it.
 */
#include "race.hpp"

#include <algorithm>
#include <cmath>

namespace replay::race {
namespace {

// Speeds as a share of the ideal lap's: behind the safety car, under the
// virtual one, and in the pit lane (where a car loses this share of every
// second against an ideal lap).
constexpr double safety_car_lap = 1.45;
constexpr double safety_car_catch_up = 1.35;  // a car closing up on the queue
constexpr double safety_car_spacing = 0.008;  // laps between queued cars
constexpr double virtual_safety_car_lap = 1.35;
// A car in the pit lane covers 0.16 of the ideal distance each second and loses 0.84 s. A stop
// that costs 21 s therefore keeps it there for 21 / 0.84 = 25 s.
constexpr double pit_lane_loss_rate = 0.84;

double ideal_sector(int sector) {
    return ideal_lap * segments_in_sector[static_cast<std::size_t>(sector)] / segments_per_lap;
}

// Where a timing point lies in its lap: the sector and the segment it ends.
struct PointInLap {
    int sector;
    int segment;
    bool ends_sector;
};

// Points count from 0 at the race's start and must not be negative. The sizes in
// segments_in_sector have to add up to segments_per_lap, or the loop would run past the last
// sector.
PointInLap locate(long point) {
    int within = static_cast<int>(point % segments_per_lap);
    int sector = 0;
    while (within >= segments_in_sector[static_cast<std::size_t>(sector)]) {
        within -= segments_in_sector[static_cast<std::size_t>(sector)];
        ++sector;
    }
    return {sector, within, within == segments_in_sector[static_cast<std::size_t>(sector)] - 1};
}

// Seconds that the tyres add to a lap. Softs start 0.6 s faster than mediums but lose 0.03 s more
// per lap, so the two are level at age 20, both at 0.9 s. Hards become faster than mediums after
// about 33 laps.
double tyre_delta(const Car& car) {
    const double age = car.tyre_age;
    switch (car.compound) {
        case Compound::soft:
            return -0.6 + 0.075 * age;
        case Compound::medium:
            return 0.045 * age;
        case Compound::hard:
            break;
    }
    return 0.5 + 0.03 * age;
}

// The tyre age in laps at which a stop falls due: 14 to 19 for softs, 22 to 30 for mediums and 30
// to 40 for hards.
int planned_stop_age(Random& random, Compound compound) {
    switch (compound) {
        case Compound::soft:
            return 14 + static_cast<int>(random.below(6));
        case Compound::medium:
            return 22 + static_cast<int>(random.below(9));
        case Compound::hard:
            break;
    }
    return 30 + static_cast<int>(random.below(11));
}

double lap_noise(Random& random) {
    return random.uniform(-0.35, 0.35);
}

}  // namespace

const char* name_of(Compound compound) {
    switch (compound) {
        case Compound::soft:
            return "SOFT";
        case Compound::medium:
            return "MEDIUM";
        case Compound::hard:
            break;
    }
    return "HARD";
}

Race::Race(Random& random) : random_(random) {
    time_ = start_time_ = leader_laps_at_start * ideal_lap + 40.0;
    // Larger than any real time, so that the first car's bests replace it in the minimums below.
    overall_best_lap_ = 1e9;
    overall_best_sectors_.fill(1e9);
    double behind = 0;  // seconds behind the leader on the road
    for (std::size_t i = 0; i < car_count; ++i) {
        Car& car = cars_[i];
        car.skill = random_.uniform(0.0, 1.3);
        car.compound = static_cast<Compound>(random_.below(3));
        car.lap_noise = lap_noise(random_);
        if (i > 0) {
            behind += random_.uniform(0.3, 1.5);
        }
        // The leader starts 0.03 laps past the line. A car further behind than that has not
        // crossed it yet, so its whole-lap tyre age comes out one lower.
        car.distance = leader_laps_at_start + 0.03 - behind / ideal_lap;
        car.tyre_age = static_cast<int>(car.distance);
        if (random_.chance(4)) {
            // Stopped early, and is on its second set.
            const int laps_since = 1 + static_cast<int>(random_.below(7));
            // Stored before compound and tyre_age are overwritten. The two stints add up to the
            // laps done: at 20 laps with 5 since the stop, the first set did 15.
            car.past_stints.push_back({car.compound, car.tyre_age - laps_since});
            car.compound = static_cast<Compound>((static_cast<int>(car.compound) + 1) % 3);
            car.tyre_age = laps_since;
            car.stint = 1;
            car.pit_stops = 1;
            car.planned_stop_age = planned_stop_age(random_, car.compound);
        } else {
            // Some cars are due in soon: the first stops come within a few laps,
            // and for some at the end of this one.
            car.planned_stop_age =
                car.tyre_age +
                static_cast<int>(random_.below(car.compound == Compound::soft ? 3 : 16));
            // True only when the draw above was 0. It has to be set here because complete_lap
            // decides a lap ahead, which would bring a car that is already due in one lap late.
            car.box_this_lap = car.tyre_age >= car.planned_stop_age;
        }

        // The last three laps of timing points, as this lap's pace would have
        // passed them: the gaps of the first steps need the leader's.
        const double lap_time = ideal_lap + car.skill + tyre_delta(car) + car.lap_noise;
        // Point p lies at the end of its segment, at (p + 1) / segments_per_lap. A car 2.5
        // segments into the race has passed points 0 and 1, so its next point is 2.
        car.next_point = static_cast<long>(std::floor(car.distance * segments_per_lap));
        car.first_point = car.next_point - 3 * segments_per_lap;
        for (long p = car.first_point; p < car.next_point; ++p) {
            const double at = static_cast<double>(p + 1) / segments_per_lap;
            car.crossings.push_back(time_ - (car.distance - at) * lap_time);
            // The loop runs forward in time, so the latest sector end and the latest line crossing
            // remain. pass_point measures the first sector and lap times from them.
            if (locate(p).ends_sector) {
                car.sector_start = car.crossings.back();
            }
            if (locate(p).ends_sector && locate(p).sector == 2) {
                car.lap_start = car.crossings.back();
            }
        }

        car.best_lap = 0;
        for (int s = 0; s < 3; ++s) {
            // Skill is spread over the sectors by their length, so the three shares add up to the
            // whole.
            const double best = ideal_sector(s) + car.skill * ideal_sector(s) / ideal_lap +
                                random_.uniform(-0.4, 0.1);
            car.best_sectors[static_cast<std::size_t>(s)] = best;
            car.best_lap += best;
            overall_best_sectors_[static_cast<std::size_t>(s)] =
                std::min(overall_best_sectors_[static_cast<std::size_t>(s)], best);
        }
        // The best lap is slower than the sum of the best sectors, which need not come from one
        // lap.
        car.best_lap += random_.uniform(0.05, 0.4);
        overall_best_lap_ = std::min(overall_best_lap_, car.best_lap);
    }
    next_incident_ = time_ + random_.uniform(40, 60);
}

int Race::leader_lap() const {
    int laps = 0;
    for (const Car& car : cars_) {
        if (!car.retired) {
            laps = std::max(laps, car.laps());
        }
    }
    return laps + 1;
}

// A yellow flag does not count: cars keep racing speed under it and plan their stops as usual.
bool Race::neutralised() const {
    return status_ == TrackStatus::safety_car || status_ == TrackStatus::virtual_safety_car ||
           status_ == TrackStatus::virtual_safety_car_ending;
}

// In laps per second. Skill is time lost per lap, so a higher value is slower: skill 1.0, mediums
// aged 10 (0.45) and noise -0.2 make a lap 1.25 s longer than the ideal.
double Race::green_speed(const Car& car) const {
    return 1.0 / (ideal_lap + car.skill + tyre_delta(car) + car.lap_noise);
}

std::vector<std::size_t> Race::road_order() const {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < car_count; ++i) {
        if (!cars_[i].retired && !cars_[i].in_pit()) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return cars_[a].distance > cars_[b].distance;
    });
    return order;
}

std::vector<Event> Race::step(double seconds) {
    std::vector<Event> events;
    const double previous_time = time_;
    time_ += seconds;
    // Runs once the clock has moved on but before any car does, so a new status holds for the
    // whole step.
    direct(events);

    // The pit lane first: its cars leave the queue behind a safety car.
    for (std::size_t i = 0; i < car_count; ++i) {
        Car& car = cars_[i];
        if (car.retired || !car.in_pit()) {
            continue;
        }
        drive(i, car.distance + (1 - pit_lane_loss_rate) / ideal_lap * seconds, previous_time,
              events);
        // Taken off after drive, so that points passed during this step still count as passed in
        // the pit lane.
        car.pit_loss_left -= pit_lane_loss_rate * seconds;
        if (car.pit_loss_left <= 0) {
            leave_pits(car);
        }
    }

    const std::vector<std::size_t> order = road_order();
    double ahead_before = 0;
    double ahead_after = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        Car& car = cars_[order[k]];
        const double before = car.distance;
        double after = before;
        switch (status_) {
            case TrackStatus::safety_car: {
                double speed = 1.0 / (ideal_lap * safety_car_lap);
                const bool queued = k > 0;
                // Compares both cars' positions from before the step. A car more than 0.012 laps
                // behind the next closes up at 1.35 times the queue's speed.
                if (queued && ahead_before - before > 1.5 * safety_car_spacing) {
                    speed *= safety_car_catch_up;
                }
                after = before + speed * seconds;
                if (queued) {
                    // Keeps a car 0.008 laps behind the new position of the one ahead, so nobody
                    // overtakes in the queue. One that is already closer stands still until the
                    // gap opens, as it must not move backwards.
                    after = std::max(before, std::min(after, ahead_after - safety_car_spacing));
                }
                break;
            }
            case TrackStatus::virtual_safety_car:
            case TrackStatus::virtual_safety_car_ending:
                after = before + seconds / (ideal_lap * virtual_safety_car_lap);
                break;
            case TrackStatus::clear:
            case TrackStatus::yellow:
                after = before + green_speed(car) * seconds;
                break;
        }
        ahead_before = before;
        ahead_after = after;
        drive(order[k], after, previous_time, events);
    }
    return events;
}

// Moves a car to its new distance, passing the timing points in between at
// the times a constant speed through the step gives.
void Race::drive(std::size_t index, double distance, double previous_time,
                 std::vector<Event>& events) {
    Car& car = cars_[index];
    const double before = car.distance;
    car.distance = distance;
    // A car that has not moved passes no points, and the division below needs a distance above
    // zero.
    if (distance <= before) {
        return;
    }
    for (;;) {
        const double point = static_cast<double>(car.next_point + 1) / segments_per_lap;
        if (point > distance) {
            break;
        }
        // Going from 5.00 to 5.02 laps in a step of 1 s, a point at 5.005 is passed 0.25 s after
        // the step began.
        const double at =
            previous_time + (point - before) / (distance - before) * (time_ - previous_time);
        pass_point(index, at, events);
    }
}

void Race::pass_point(std::size_t index, double at, std::vector<Event>& events) {
    Car& car = cars_[index];
    const PointInLap where = locate(car.next_point);
    ++car.next_point;
    // One time is added for each point, in step with next_point, so that a time's place in
    // crossings tells its point, counted from first_point.
    car.crossings.push_back(at);

    int status = 2048;  // yellow: no better than before
    // Segment colours are drawn at random and not measured, so they need not agree with the sector
    // times. While the race is neutralised they stay yellow.
    if (car.in_pit()) {
        status = 2064;
    } else if (!neutralised()) {
        if (random_.chance(25)) {
            status = 2051;  // purple: fastest of all
        } else if (random_.chance(3)) {
            status = 2049;  // green: personal best
        }
    }
    events.emplace_back(SegmentPassed{index, where.sector, where.segment, status});
    if (!where.ends_sector) {
        return;
    }

    const auto s = static_cast<std::size_t>(where.sector);
    const double sector_time = at - car.sector_start;
    car.sector_start = at;
    // Both comparisons come before the minimums are updated, or they could never be true. The
    // overall best is never slower than a car's own, so an overall best is also a personal one.
    const bool sector_personal = sector_time < car.best_sectors[s];
    const bool sector_overall = sector_time < overall_best_sectors_[s];
    car.best_sectors[s] = std::min(car.best_sectors[s], sector_time);
    overall_best_sectors_[s] = std::min(overall_best_sectors_[s], sector_time);
    car.pit_out = false;
    events.emplace_back(
        SectorCompleted{index, where.sector, sector_time, sector_personal, sector_overall});
    if (where.sector != 2) {
        return;
    }

    // The clock runs on in the pit lane, and a stop begins at the line, so its loss falls into the
    // lap after the one that ended with it.
    const double lap_time = at - car.lap_start;
    car.lap_start = at;
    const bool lap_personal = lap_time < car.best_lap;
    const bool lap_overall = lap_time < overall_best_lap_;
    car.best_lap = std::min(car.best_lap, lap_time);
    overall_best_lap_ = std::min(overall_best_lap_, lap_time);
    complete_lap(car);
    events.emplace_back(LapCompleted{index, car.laps(), lap_time, lap_personal, lap_overall});
}

void Race::complete_lap(Car& car) {
    ++car.tyre_age;
    car.lap_noise = lap_noise(random_);
    // A decision made at one crossing of the line is carried out at the next, so the flag is acted
    // on here before a new decision is made below.
    if (car.box_this_lap) {
        car.box_this_lap = false;
        ++car.pit_stops;
        car.pit_loss_left = random_.uniform(20.5, 23.0);
        if (random_.chance(8)) {
            car.pit_loss_left += random_.uniform(2, 6);  // a slow wheel
        }
        return;
    }
    if (car.in_pit()) {
        return;
    }
    // A stop under a safety car costs less, so cars come in early for it.
    if (neutralised()) {
        // With a stop planned at age 25, a car may be called in from age 17 on.
        car.box_this_lap = car.tyre_age >= car.planned_stop_age - 8 && random_.chance(2);
    } else {
        car.box_this_lap = car.tyre_age >= car.planned_stop_age;
    }
}

void Race::leave_pits(Car& car) {
    car.pit_loss_left = 0;
    // The finished stint has to be stored before the compound and the age are replaced.
    car.past_stints.push_back({car.compound, car.tyre_age});
    ++car.stint;
    // The next set is of another compound than the last.
    const auto other = 1 + random_.below(2);
    // Adding 1 or 2 modulo 3 cannot give the old compound again: from 2, it leads to 0 or 1.
    car.compound = static_cast<Compound>((static_cast<std::uint64_t>(car.compound) + other) % 3);
    car.tyre_age = 0;
    car.planned_stop_age = planned_stop_age(random_, car.compound);
    car.pit_out = true;
}

void Race::direct(std::vector<Event>& events) {
    switch (status_) {
        case TrackStatus::clear:
            // A negative time means that no enabling is pending. Only a clear track is checked for
            // it, so one that falls due under a yellow flag waits until the flag is withdrawn.
            if (drs_enabled_at_ >= 0 && time_ >= drs_enabled_at_) {
                events.emplace_back(RaceControl{Call::drs_enabled});
                drs_enabled_at_ = -1;
            }
            if (time_ >= next_incident_) {
                start_incident(events);
            }
            return;
        case TrackStatus::yellow:
            if (time_ >= phase_end_) {
                events.emplace_back(RaceControl{Call::sector_clear, yellow_sector_});
                status_ = TrackStatus::clear;
                next_incident_ = time_ + random_.uniform(250, 450);
            }
            return;
        case TrackStatus::virtual_safety_car:
            if (time_ >= phase_end_) {
                events.emplace_back(RaceControl{Call::virtual_safety_car_ending});
                status_ = TrackStatus::virtual_safety_car_ending;
                phase_end_ = time_ + 25;
            }
            return;
        case TrackStatus::virtual_safety_car_ending:
            if (time_ >= phase_end_) {
                clear_track(events, 300, 500);
            }
            return;
        case TrackStatus::safety_car:
            // The phase lasts 220 to 330 s and the call comes 110 s before its end; the flag keeps
            // it from being repeated at every step.
            if (!in_this_lap_called_ && time_ >= phase_end_ - 110) {
                events.emplace_back(RaceControl{Call::safety_car_in_this_lap});
                in_this_lap_called_ = true;
            }
            if (time_ >= phase_end_) {
                clear_track(events, 350, 550);
            }
            return;
    }
}

// Ends both kinds of safety car phase. A yellow flag does not come through here, as it leaves DRS
// alone.
void Race::clear_track(std::vector<Event>& events, double earliest, double latest) {
    events.emplace_back(RaceControl{Call::track_clear});
    status_ = TrackStatus::clear;
    drs_enabled_at_ = time_ + 2 * ideal_lap;
    next_incident_ = time_ + random_.uniform(earliest, latest);
}

// The first incident is always a yellow flag, early, so that even a short
// session shows the flags change.
void Race::start_incident(std::vector<Event>& events) {
    // The first incident makes no draw. Later ones are yellow flags for 0 to 4, a virtual safety
    // car for 5 and 6, and a safety car for 7 to 9.
    const auto kind = incidents_++ == 0 ? 0 : random_.below(10);
    if (kind < 5) {
        status_ = TrackStatus::yellow;
        yellow_sector_ = 1 + static_cast<int>(random_.below(20));
        phase_end_ = time_ + random_.uniform(40, 90);
        events.emplace_back(RaceControl{Call::yellow_flag, yellow_sector_});
        return;
    }
    if (kind < 7) {
        status_ = TrackStatus::virtual_safety_car;
        phase_end_ = time_ + random_.uniform(120, 200);
        events.emplace_back(RaceControl{Call::virtual_safety_car});
        events.emplace_back(RaceControl{Call::drs_disabled});
        return;
    }
    // car_count is no valid index and stands for no stopped car in the event.
    std::size_t stopped = car_count;
    if (retirements_ < 2 && random_.chance(2)) {
        // A car from the midfield or behind stops on track.
        const std::vector<TowerLine> lines = tower();
        // Skips the first three places. The line drawn may belong to a car that is in the pits or
        // already retired; then the safety car comes out without a retirement.
        const std::size_t place = 3 + random_.below(lines.size() - 3);
        const Car& candidate = cars_[lines[place].car];
        if (!candidate.retired && !candidate.in_pit()) {
            stopped = lines[place].car;
            cars_[stopped].retired = true;
            cars_[stopped].retired_rank = ++retirements_;
            cars_[stopped].box_this_lap = false;
        }
    }
    status_ = TrackStatus::safety_car;
    phase_end_ = time_ + random_.uniform(220, 330);
    in_this_lap_called_ = false;
    events.emplace_back(RaceControl{Call::safety_car, 0, stopped});
    events.emplace_back(RaceControl{Call::drs_disabled});
}

std::vector<TowerLine> Race::tower() const {
    std::vector<std::size_t> running;
    std::vector<std::size_t> retired;
    for (std::size_t i = 0; i < car_count; ++i) {
        (cars_[i].retired ? retired : running).push_back(i);
    }
    std::sort(running.begin(), running.end(), [this](std::size_t a, std::size_t b) {
        const Car& x = cars_[a];
        const Car& y = cars_[b];
        if (x.last_point() != y.last_point()) {
            return x.last_point() > y.last_point();
        }
        // Times are compared only at a point that both cars passed last, where the earlier one is
        // ahead. The index settles equal times, so the order is always definite.
        const double at_x = x.crossing(x.last_point());
        const double at_y = y.crossing(y.last_point());
        return at_x != at_y ? at_x < at_y : a < b;
    });
    std::sort(retired.begin(), retired.end(), [this](std::size_t a, std::size_t b) {
        return cars_[a].retired_rank > cars_[b].retired_rank;
    });

    std::vector<TowerLine> lines;
    lines.reserve(car_count);
    // There is always a running car to lead, since start_incident retires two at most.
    const Car& leader = cars_[running.front()];
    for (std::size_t k = 0; k < running.size(); ++k) {
        const Car& car = cars_[running[k]];
        const long point = car.last_point();
        TowerLine line{running[k]};
        if (k > 0) {
            const TowerLine& ahead = lines.back();
            const Car& ahead_car = cars_[ahead.car];
            // Whole laps only: one and a half laps behind counts as 1. The gap below compares both
            // cars' times at the same point, which the leader has passed too because of the
            // sorting.
            line.laps_down = static_cast<int>((leader.last_point() - point) / segments_per_lap);
            // The screen's gaps only grow down the order, even where a car
            // behind has just closed in on one that has not passed a timing
            // point since.
            line.gap = std::max(car.crossing(point) - leader.crossing(point), ahead.gap);
            line.interval_laps =
                static_cast<int>((ahead_car.last_point() - point) / segments_per_lap);
            // Taken from the two gaps and not from crossings, so the column adds up and no
            // interval is negative.
            line.interval = line.gap - ahead.gap;
        }
        lines.push_back(line);
    }
    for (std::size_t index : retired) {
        lines.push_back(TowerLine{index});
    }
    return lines;
}

}  // namespace replay::race
