/*
 * Turns a simulated race into timing topics: one full picture at the start, then small patches
 * after each step. add_initial writes the complete documents and records in the shown_ members
 * what has been sent, so it has to run before add_updates, which sends only what differs from that
 * record. For each step, add_updates passes the events to the on overloads, then compares the race
 * with the record, gathering patches in a Step that it finally turns into pairs of topic and
 * value. The race must already have been advanced by that step, because the handlers read its
 * current state as well as the events.
 */
#include "race_feed.hpp"

#include <optional>
#include <variant>

#include "documents.hpp"
#include "entrants.hpp"

namespace replay {

using data::Array;
using data::Object;
using data::Value;
using race::Call;
using race::car_count;

namespace {

// Length of the opening message list, the two fixed messages included, so 38 of the 40 are
// generated.
constexpr std::size_t history_messages = 40;
// How long a new set of tyres stays without a compound. It has to be above zero, or the compound
// would go out in the same step as the new stint.
constexpr std::chrono::milliseconds compound_delay{1500};
// Indexed by sector: finishing sector 0 sends a speed for I1, sector 1 for I2 and sector 2 for FL.
// The opening picture also has ST, which no later patch touches.
constexpr const char* speed_traps[3] = {"I1", "I2", "FL"};

// Patches address one element of an array through an object keyed by its index, so {"3": ...}
// changes element 3 and leaves the others alone.
std::string index_key(std::size_t i) {
    return std::to_string(i);
}
std::string index_key(int i) {
    return std::to_string(i);
}

// The plus sign is put on unconditionally, so seconds must be zero or more, as the distance to a
// car further up the order is.
std::string gap_text(double seconds) {
    return "+" + decimal(seconds);
}
// One lap down reads "1L". Callers use this only for counts above zero and otherwise show seconds.
std::string laps_text(int laps) {
    return std::to_string(laps) + "L";
}

// What the track status topic says in each state of the track.
Value track_status(race::TrackStatus status) {
    // There is no default label, so a compiler that checks switches can point out a new
    // enumerator. Until it gets a case of its own, such a value falls through to the all-clear
    // answer below.
    switch (status) {
        case race::TrackStatus::clear:
            break;
        case race::TrackStatus::yellow:
            return object({{"Status", Value("2")}, {"Message", Value("Yellow")}});
        case race::TrackStatus::safety_car:
            return object({{"Status", Value("4")}, {"Message", Value("SCDeployed")}});
        case race::TrackStatus::virtual_safety_car:
            return object({{"Status", Value("6")}, {"Message", Value("VSCDeployed")}});
        case race::TrackStatus::virtual_safety_car_ending:
            return object({{"Status", Value("7")}, {"Message", Value("VSCEnding")}});
    }
    return object({{"Status", Value("1")}, {"Message", Value("AllClear")}});
}

// Wraps one car's patch in the Lines object that the timing topics share, keyed by racing number
// and not by car index.
Value lines_of(const std::string& number, Value line) {
    return object({{"Lines", object({{number, std::move(line)}})}});
}

}  // namespace

// The patches of one step, per car and per topic, before they become pairs.
struct RaceFeed::Step {
    explicit Step(std::chrono::milliseconds time) : at(time) {}

    // Session time of the step. It stamps the messages and decides which delayed compounds are
    // due; pit durations use the race's own clock instead.
    std::chrono::milliseconds at;
    // Indexed by car. An entry stays null until something is patched into it, and add_updates
    // skips null entries, so an unchanged car costs nothing.
    std::array<Value, car_count> timing;
    std::array<Value, car_count> app;
    std::array<Value, car_count> stats;
    // Kept in the order they arise, because add_updates numbers them in that order.
    std::vector<Value> messages;
    // Set only when the status differs from the last one sent, so several calls in one step give
    // at most one update.
    std::optional<Value> track;
    Value top_three;
    Value pit_times;
};

// Nothing is read from the race here; the first picture is taken in add_initial.
RaceFeed::RaceFeed(Random& random, const race::Race& race, int total_laps)
    : random_(random), race_(race), total_laps_(total_laps) {}

// Cars and entrants share one index, so car 0 of the race is the first entrant. The label has the
// form "number (TLA)".
std::string RaceFeed::car_label(std::size_t car) const {
    const Entrant& e = entrants()[car];
    return e.number + " (" + e.tla + ")";
}

// Adds the time and the leader's lap to the fields the caller built. The lap is read from the race
// now, so it is the one at the end of the step, even for an event early in it.
Value RaceFeed::message(std::chrono::milliseconds at, Value fields) const {
    patch(fields, object({{"Utc", Value(timestamp(at))}, {"Lap", Value(race_.leader_lap())}}));
    return fields;
}

// Every text stored in shown_ here must be the same one that goes into the document.
// add_tower_changes later compares against the stored text, and a mismatch would send a needless
// patch or hold back a needed one.
void RaceFeed::add_initial(Object& state) {
    const std::vector<race::TowerLine> tower = race_.tower();
    Object timing_lines;
    Object app_lines;
    Object stats_lines;
    // Walks the tower from the front, so k + 1 is the position, while line.car is the index for
    // the race, the entrants and shown_.
    for (std::size_t k = 0; k < tower.size(); ++k) {
        const race::TowerLine& line = tower[k];
        const race::Car& car = race_.car(line.car);
        const Entrant& entrant = entrants()[line.car];
        Shown& shown = shown_[line.car];
        shown.position = static_cast<int>(k + 1);
        const std::string lap = "LAP " + std::to_string(race_.leader_lap());
        // The leader has no gap and shows its lap instead, such as "LAP 12" after 11 completed
        // laps. A car one lap down shows "1L", and the rest show seconds. add_tower_changes must
        // build its texts by the same rule.
        shown.gap = k == 0               ? lap
                    : line.laps_down > 0 ? laps_text(line.laps_down)
                                         : gap_text(line.gap);
        shown.interval = k == 0                   ? lap
                         : line.interval_laps > 0 ? laps_text(line.interval_laps)
                                                  : gap_text(line.interval);
        // Kept as a number beside the text, because add_tower_changes needs it to tell whether the
        // car is closing in.
        shown.interval_seconds = line.interval;

        Array sectors;
        Array best_sectors;
        for (std::size_t s = 0; s < 3; ++s) {
            Array segments;
            for (int g = 0; g < race::segments_in_sector[s]; ++g) {
                segments.push_back(object({{"Status", Value(random_.chance(3) ? 2049 : 2048)}}));
            }
            // The last sector is 0.2 to 0.9 seconds slower than the car's best, which agrees with
            // both fastest flags being false. It is remembered because it becomes PreviousValue
            // when the car next completes this sector.
            shown.sectors[s] = decimal(car.best_sectors[s] + random_.uniform(0.2, 0.9));
            sectors.push_back(object(
                {{"Stopped", Value(false)},
                 {"Value", Value(shown.sectors[s])},
                 {"PreviousValue", Value(decimal(car.best_sectors[s] + random_.uniform(0.2, 0.9)))},
                 {"Status", Value(0)},
                 {"OverallFastest", Value(false)},
                 {"PersonalFastest", Value(false)},
                 {"Segments", Value(std::move(segments))}}));
            best_sectors.push_back(object({{"Value", Value(decimal(car.best_sectors[s]))},
                                           {"Position", Value(1 + random_.below(20))}}));
        }
        Object speeds;
        Object best_speeds;
        for (const char* trap : {"I1", "I2", "FL", "ST"}) {
            speeds.insert_or_assign(
                trap, object({{"Value", Value(std::to_string(270 + random_.below(50)))},
                              {"Status", Value(0)},
                              {"OverallFastest", Value(false)},
                              {"PersonalFastest", Value(false)}}));
            best_speeds.insert_or_assign(
                trap, object({{"Value", Value(std::to_string(300 + random_.below(30)))},
                              {"Position", Value(1 + random_.below(20))}}));
        }
        // Drawn once and used in both TimingData and TimingStats, so that the two topics name the
        // same lap. The range is 2 to 9, below the 11 laps the leader has completed at the start.
        const int best_lap_number = 2 + static_cast<int>(random_.below(8));
        timing_lines.insert_or_assign(
            entrant.number,
            object({
                {"GapToLeader", Value(shown.gap)},
                {"IntervalToPositionAhead",
                 object({{"Value", Value(shown.interval)}, {"Catching", Value(false)}})},
                {"Line", Value(k + 1)},
                {"Position", Value(std::to_string(k + 1))},
                {"ShowPosition", Value(true)},
                {"RacingNumber", Value(entrant.number)},
                {"Retired", Value(false)},
                {"InPit", Value(false)},
                {"PitOut", Value(false)},
                {"Stopped", Value(false)},
                {"Status", Value(64)},
                {"NumberOfLaps", Value(car.laps())},
                {"NumberOfPitStops", Value(car.pit_stops)},
                {"Sectors", Value(std::move(sectors))},
                {"Speeds", Value(std::move(speeds))},
                {"BestLapTime", object({{"Value", Value(lap_time(car.best_lap))},
                                        {"Lap", Value(best_lap_number)}})},
                {"LastLapTime",
                 object({{"Value", Value(lap_time(car.best_lap + random_.uniform(0.3, 1.5)))},
                         {"Status", Value(0)},
                         {"OverallFastest", Value(false)},
                         {"PersonalFastest", Value(false)}})},
            }));

        // A stint on new tyres of `compound`, `laps` long, ending on lap_number.
        const auto stint = [](race::Compound compound, int laps, int lap_number) {
            return object({{"LapFlags", Value(0)},
                           {"Compound", Value(race::name_of(compound))},
                           {"New", Value("true")},
                           {"TyresNotChanged", Value("0")},
                           {"TotalLaps", Value(laps)},
                           {"StartLaps", Value(0)},
                           {"LapNumber", Value(lap_number)}});
        };
        Array stints;
        // Running total of laps on earlier sets, which gives the lap each stint ended on. Past
        // stints of 4 and 3 laps get LapNumber 4 and 7, while StartLaps stays 0 because each set
        // was new.
        int start_laps = 0;
        for (const race::PastStint& past : car.past_stints) {
            stints.push_back(stint(past.compound, past.laps, start_laps + past.laps));
            start_laps += past.laps;
        }
        // The current stint goes last, after the finished ones. Later patches address it by
        // car.stint, so its place in the array has to equal that index. Its LapNumber is the car's
        // completed laps, and it is the only stint given a LapTime.
        Value current = stint(car.compound, car.tyre_age, car.laps());
        current.as_object().insert_or_assign("LapTime", Value(lap_time(car.best_lap + 0.5)));
        stints.push_back(std::move(current));
        app_lines.insert_or_assign(
            entrant.number, object({{"RacingNumber", Value(entrant.number)},
                                    {"Line", Value(k + 1)},
                                    {"GridPos", Value(std::to_string(1 + random_.below(20)))},
                                    {"Stints", Value(std::move(stints))}}));
        stats_lines.insert_or_assign(
            entrant.number,
            object({{"Line", Value(k + 1)},
                    {"RacingNumber", Value(entrant.number)},
                    {"PersonalBestLapTime", object({{"Lap", Value(best_lap_number)},
                                                    {"Position", Value(k + 1)},
                                                    {"Value", Value(lap_time(car.best_lap))}})},
                    {"BestSectors", Value(std::move(best_sectors))},
                    {"BestSpeeds", Value(std::move(best_speeds))}}));
    }

    Array top_three;
    // Reads three lines without a check, which holds because the tower lists retired cars after
    // the running ones and so does not shrink during the race.
    for (std::size_t k = 0; k < 3; ++k) {
        const race::TowerLine& line = tower[k];
        const Entrant& e = entrants()[line.car];
        // Remembers who stands on each of the three lines, so that names and teams are sent again
        // only when the car there changes.
        shown_top_three_[k] = line.car;
        top_three.push_back(
            object({{"Position", Value(std::to_string(k + 1))},
                    {"RacingNumber", Value(e.number)},
                    {"Tla", Value(e.tla)},
                    {"BroadcastName", Value(e.first_name.substr(0, 1) + " " + e.tla)},
                    {"FullName", Value(e.first_name + " " + e.last_name)},
                    {"Team", Value(e.team)},
                    {"TeamColour", Value(e.colour)},
                    {"LapTime", Value(lap_time(race_.car(line.car).best_lap + 0.4))},
                    {"DiffToAhead", Value(k == 0 ? "" : gap_text(line.interval))},
                    {"DiffToLeader", Value(k == 0 ? "" : gap_text(line.gap))}}));
    }

    // The race so far, as race control told it.
    Array messages;
    // Places message n at 25 second steps from 18 minutes before time zero. The last one, n = 39,
    // falls at -1080000 + 975000 = -105000 ms, so the whole history lies before the session's own
    // messages.
    const auto before = [](std::size_t n) {
        return std::chrono::milliseconds(-1080000 + static_cast<long long>(n) * 25000);
    };
    messages.push_back(object({{"Utc", Value(timestamp(before(0)))},
                               {"Category", Value("Flag")},
                               {"Flag", Value("GREEN")},
                               {"Scope", Value("Track")},
                               {"Message", Value("GREEN LIGHT - PIT EXIT OPEN")}}));
    messages.push_back(object({{"Utc", Value(timestamp(before(1)))},
                               {"Lap", Value(3)},
                               {"Category", Value("Drs")},
                               {"Status", Value("ENABLED")},
                               {"Message", Value("DRS ENABLED")}}));
    // Starts at the current size, 2, to fill up behind the fixed messages and keep their times in
    // order.
    for (std::size_t n = messages.size(); n < history_messages; ++n) {
        const std::size_t car = random_.below(car_count);
        // Spreads the laps evenly over the list: n = 2 gives 3 + 16 / 40 = 3 and n = 39 gives 3 +
        // 312 / 40 = 10. Integer division keeps the laps from going backwards, and 10 is still
        // below the leader's 11 completed laps.
        const int lap = 3 + static_cast<int>(n * 8 / history_messages);
        messages.push_back(
            object({{"Utc", Value(timestamp(before(n)))},
                    {"Lap", Value(lap)},
                    {"Category", Value("Other")},
                    {"Message", Value("CAR " + car_label(car) + " TIME " +
                                      lap_time(race::ideal_lap + random_.uniform(0.5, 2)) +
                                      " DELETED - TRACK LIMITS AT TURN " +
                                      std::to_string(1 + random_.below(16)) + " LAP " +
                                      std::to_string(lap))}}));
    }
    // The next free index in the message list, 40 here. add_updates counts on from it, so a new
    // message is appended and does not overwrite an old one.
    messages_ = messages.size();
    // The lap that LapCount shows, and the one add_updates compares with to notice a new lap.
    shown_lap_ = race_.leader_lap();

    state.insert_or_assign("TimingData", object({{"Lines", Value(std::move(timing_lines))},
                                                 {"Withheld", Value(false)}}));
    state.insert_or_assign("TimingAppData", object({{"Lines", Value(std::move(app_lines))}}));
    state.insert_or_assign("TimingStats", object({{"Withheld", Value(false)},
                                                  {"Lines", Value(std::move(stats_lines))},
                                                  {"SessionType", Value("Race")},
                                                  {"_kf", Value(true)}}));
    state.insert_or_assign(
        "TopThree", object({{"Withheld", Value(false)}, {"Lines", Value(std::move(top_three))}}));
    state.insert_or_assign(
        "LapCount", object({{"CurrentLap", Value(shown_lap_)}, {"TotalLaps", Value(total_laps_)}}));
    state.insert_or_assign("TrackStatus", track_status(race_.track_status()));
    state.insert_or_assign("RaceControlMessages",
                           object({{"Messages", Value(std::move(messages))}}));
    // Starts empty; add_car_changes adds an entry under the car's number when it gets a new set of
    // tyres.
    state.insert_or_assign("PitLaneTimeCollection", object({{"PitTimes", Value(Object{})}}));
}

// Passing segment 3 of sector 1 yields Sectors, "1", Segments, "3", Status. The patch merges into
// what the step already holds for the car, so several segments in one step end up in one update.
void RaceFeed::on(const race::SegmentPassed& event, Step& step) {
    patch(
        step.timing[event.car],
        object({{"Sectors",
                 object({{index_key(event.sector),
                          object({{"Segments",
                                   object({{index_key(event.segment),
                                            object({{"Status", Value(event.status)}})}})}})}})}}));
}

void RaceFeed::on(const race::SectorCompleted& event, Step& step) {
    const auto s = static_cast<std::size_t>(event.sector);
    // A reference to the time last sent. The patch below must read it as PreviousValue before it
    // is overwritten.
    std::string& shown = shown_[event.car].sectors[s];
    std::string value = decimal(event.seconds);
    // Both flags are sent even when false, since that is what clears a true left from the car's
    // previous lap.
    patch(step.timing[event.car],
          object(
              {{"Sectors", object({{index_key(event.sector),
                                    object({{"Value", Value(value)},
                                            {"PreviousValue", Value(shown)},
                                            {"PersonalFastest", Value(event.personal_best)},
                                            {"OverallFastest", Value(event.overall_best)}})}})},
               {"Speeds",
                object({{speed_traps[s],
                         object({{"Value", Value(std::to_string(270 + random_.below(50)))}})}})}}));
    shown = std::move(value);
    // The value has been moved into shown by now, so the new best is read from there.
    if (event.personal_best) {
        patch(step.stats[event.car],
              object({{"BestSectors",
                       object({{index_key(event.sector), object({{"Value", Value(shown)}})}})}}));
    }
}

// The event tells of the moment the line was crossed, while car is the state at the end of the
// step. Lap count and time therefore come from the event, and only the stint and tyre age from the
// car.
void RaceFeed::on(const race::LapCompleted& event, Step& step) {
    const race::Car& car = race_.car(event.car);
    const std::string time = lap_time(event.seconds);
    patch(step.timing[event.car],
          object({{"LastLapTime", object({{"Value", Value(time)},
                                          {"PersonalFastest", Value(event.personal_best)},
                                          {"OverallFastest", Value(event.overall_best)}})},
                  {"NumberOfLaps", Value(event.laps)}}));
    if (event.personal_best) {
        // The same time and lap go to two topics, so the first use copies the object and only the
        // second moves it.
        Value best = object({{"Value", Value(time)}, {"Lap", Value(event.laps)}});
        patch(step.timing[event.car], object({{"BestLapTime", best}}));
        patch(step.stats[event.car], object({{"PersonalBestLapTime", std::move(best)}}));
    }
    // When the car has changed tyres within this step, its new stint has not been announced yet,
    // and add_car_changes does that later in the step. The lap just finished is then left out, so
    // that it isn't booked on the new set.
    if (shown_[event.car].stint == car.stint) {
        patch(step.app[event.car],
              object({{"Stints", object({{index_key(car.stint),
                                          object({{"TotalLaps", Value(car.tyre_age)},
                                                  {"LapTime", Value(time)},
                                                  {"LapNumber", Value(event.laps)}})}})}}));
    }
}

void RaceFeed::on(const race::RaceControl& event, Step& step) {
    // Yellow and clear differ only in the flag word, which also opens the text: "YELLOW IN TRACK
    // SECTOR 7", then "CLEAR IN TRACK SECTOR 7".
    const auto sector = [&](const std::string& flag) {
        return object(
            {{"Category", Value("Flag")},
             {"Flag", Value(flag)},
             {"Scope", Value("Sector")},
             {"Sector", Value(event.track_sector)},
             {"Message", Value(flag + " IN TRACK SECTOR " + std::to_string(event.track_sector))}});
    };
    const auto safety_car = [](const std::string& mode, const std::string& status) {
        return object({{"Category", Value("SafetyCar")},
                       {"Mode", Value(mode)},
                       {"Status", Value(status)},
                       {"Message", Value(mode + " " + status)}});
    };
    Value fields;
    switch (event.call) {
        case Call::yellow_flag:
        case Call::sector_clear:
            fields = sector(event.call == Call::yellow_flag ? "YELLOW" : "CLEAR");
            break;
        case Call::virtual_safety_car:
        case Call::virtual_safety_car_ending:
            fields = safety_car("VIRTUAL SAFETY CAR",
                                event.call == Call::virtual_safety_car ? "DEPLOYED" : "ENDING");
            break;
        case Call::safety_car:
            // car_count means that no car is named. Otherwise the stopped car gets a message of
            // its own, pushed first so that the cause is listed before the safety car.
            if (event.car < car_count) {
                step.messages.push_back(message(
                    step.at, object({{"Category", Value("Other")},
                                     {"RacingNumber", Value(entrants()[event.car].number)},
                                     {"Message", Value("CAR " + car_label(event.car) +
                                                       " STOPPED ON TRACK AT TURN " +
                                                       std::to_string(1 + random_.below(16)))}})));
            }
            fields = safety_car("SAFETY CAR", "DEPLOYED");
            break;
        case Call::safety_car_in_this_lap:
            fields = safety_car("SAFETY CAR", "IN THIS LAP");
            break;
        case Call::track_clear:
            fields = object({{"Category", Value("Flag")},
                             {"Flag", Value("GREEN")},
                             {"Scope", Value("Track")},
                             {"Message", Value("TRACK CLEAR")}});
            break;
        case Call::drs_disabled:
        case Call::drs_enabled: {
            const bool enabled = event.call == Call::drs_enabled;
            fields = object({{"Category", Value("Drs")},
                             {"Status", Value(enabled ? "ENABLED" : "DISABLED")},
                             {"Message", Value(enabled ? "DRS ENABLED" : "DRS DISABLED")}});
            break;
        }
    }
    step.messages.push_back(message(step.at, std::move(fields)));
    // Checked on each race control event, whichever call it is. The race already holds its state
    // at the end of the step, so the first event sends the final status and further ones in the
    // step find nothing new. A status that changed without such an event would wait for the next
    // one.
    if (race_.track_status() != shown_track_) {
        shown_track_ = race_.track_status();
        step.track = track_status(shown_track_);
    }
}

// Race control's everyday notes: deleted lap times, incidents noted, blue flags.
void RaceFeed::add_chatter(Step& step) {
    const std::size_t car = random_.below(car_count);
    // The offset is 1 to 19, never 0 or 20, so the two cars always differ. With car 18 and a draw
    // of 5, (18 + 1 + 5) % 20 gives car 4.
    const std::size_t other = (car + 1 + random_.below(car_count - 1)) % car_count;
    switch (random_.below(3)) {
        case 0:
            step.messages.push_back(message(
                step.at,
                object({{"Category", Value("Other")},
                        {"RacingNumber", Value(entrants()[car].number)},
                        {"Message", Value("CAR " + car_label(car) + " TIME " +
                                          lap_time(race::ideal_lap + random_.uniform(0.5, 2)) +
                                          " DELETED - TRACK LIMITS AT TURN " +
                                          std::to_string(1 + random_.below(16)) + " LAP " +
                                          std::to_string(race_.car(car).laps()))}})));
            return;
        case 1:
            step.messages.push_back(message(
                step.at,
                object({{"Category", Value("Other")},
                        {"Message", Value("TURN " + std::to_string(1 + random_.below(16)) +
                                          " INCIDENT INVOLVING CARS " + car_label(car) + " AND " +
                                          car_label(other) + " NOTED - CAUSING A COLLISION")}})));
            return;
        default:
            // The time of day is cut out of the timestamp by position: eight characters from
            // offset 11 are hh:mm:ss in the form YYYY-MM-DDThh:mm:ss. A different timestamp format
            // would break this text.
            step.messages.push_back(message(
                step.at,
                object({{"Category", Value("Flag")},
                        {"Flag", Value("BLUE")},
                        {"Scope", Value("Driver")},
                        {"RacingNumber", Value(entrants()[car].number)},
                        {"Message", Value("WAVED BLUE FLAG FOR CAR " + car_label(car) +
                                          " TIMED AT " + timestamp(step.at).substr(11, 8))}})));
    }
}

// Pit lane, retirements and new stints: what changed since the last step.
void RaceFeed::add_car_changes(Step& step) {
    for (std::size_t i = 0; i < car_count; ++i) {
        const race::Car& car = race_.car(i);
        Shown& shown = shown_[i];
        if (car.in_pit() != shown.in_pit) {
            shown.in_pit = car.in_pit();
            patch(step.timing[i], object({{"InPit", Value(shown.in_pit)}}));
            if (shown.in_pit) {
                // Taken from the race clock at the end of the step in which the car is first seen
                // in the pits, so durations are as coarse as the steps.
                shown.pit_entry_time = race_.time();
                patch(step.timing[i], object({{"NumberOfPitStops", Value(car.pit_stops)}}));
            }
        }
        if (car.pit_out != shown.pit_out) {
            shown.pit_out = car.pit_out;
            patch(step.timing[i], object({{"PitOut", Value(shown.pit_out)}}));
        }
        // Goes one way only: once a car is shown as retired, it is never shown as running again.
        if (car.retired && !shown.retired) {
            shown.retired = true;
            patch(step.timing[i], object({{"Retired", Value(true)}, {"Stopped", Value(true)}}));
        }
        if (car.stint != shown.stint) {
            shown.stint = car.stint;
            // The new set shows up first without its compound.
            patch(step.app[i],
                  object({{"Stints", object({{index_key(car.stint),
                                              object({{"LapFlags", Value(0)},
                                                      {"TotalLaps", Value(0)},
                                                      {"StartLaps", Value(0)},
                                                      {"TyresNotChanged", Value("0")}})}})}}));
            // Stint and compound are copied at this moment, so the delayed patch still describes
            // this set whatever the car does before it is due.
            pending_.push_back({step.at + compound_delay, i, car.stint, car.compound});
            const Entrant& e = entrants()[i];
            // Duration runs from the step that showed the car in the pits to the one that showed
            // the new set: 1250.0 to 1272.4 reads "22.4". The lap is the one the car is on, its
            // completed laps plus one.
            patch(step.pit_times,
                  object({{e.number,
                           object({{"RacingNumber", Value(e.number)},
                                   {"Duration",
                                    Value(decimal(race_.time() - shown.pit_entry_time, "%.1f"))},
                                   {"Lap", Value(std::to_string(car.laps() + 1))}})}}));
        }
    }
    // The predicate does the sending as well as the choosing; it is called once for each entry, so
    // no compound goes out twice. An entry queued at 10000 ms is due at 11500: a step at 11400
    // keeps it, and one at 11500 sends and removes it.
    std::erase_if(pending_, [&](const PendingCompound& p) {
        if (p.due > step.at) {
            return false;
        }
        patch(step.app[p.car],
              object({{"Stints", object({{index_key(p.stint),
                                          object({{"Compound", Value(race::name_of(p.compound))},
                                                  {"New", Value("true")}})}})}}));
        return true;
    });
}

// Positions, gaps and intervals that changed: the whole tower stays consistent
// after every frame.
void RaceFeed::add_tower_changes(Step& step) {
    const std::vector<race::TowerLine> tower = race_.tower();
    const std::string lap = "LAP " + std::to_string(race_.leader_lap());
    for (std::size_t k = 0; k < tower.size(); ++k) {
        const race::TowerLine& line = tower[k];
        Shown& shown = shown_[line.car];
        Value& timing = step.timing[line.car];
        const int position = static_cast<int>(k + 1);
        // Done before the check for retirement, because retired cars still move down the order as
        // others pass them.
        if (shown.position != position) {
            shown.position = position;
            patch(timing, object({{"Position", Value(std::to_string(position))},
                                  {"Line", Value(position)}}));
        }
        // A retired car keeps the last gap and interval it was shown with.
        if (race_.car(line.car).retired) {
            continue;
        }
        std::string gap = k == 0               ? lap
                          : line.laps_down > 0 ? laps_text(line.laps_down)
                                               : gap_text(line.gap);
        std::string interval = k == 0                   ? lap
                               : line.interval_laps > 0 ? laps_text(line.interval_laps)
                                                        : gap_text(line.interval);
        if (gap != shown.gap) {
            patch(timing, object({{"GapToLeader", Value(gap)}}));
            shown.gap = std::move(gap);
        }
        if (interval != shown.interval) {
            // True when the interval is smaller than the one last sent: 1.532 and now 1.498 gives
            // true. The stored number moves only together with the text, so the comparison is with
            // what the screen last showed. The leader has nobody to catch.
            const bool catching = k > 0 && line.interval < shown.interval_seconds;
            patch(timing,
                  object({{"IntervalToPositionAhead",
                           object({{"Value", Value(interval)}, {"Catching", Value(catching)}})}}));
            shown.interval = std::move(interval);
            shown.interval_seconds = line.interval;
        }
    }

    for (std::size_t k = 0; k < 3; ++k) {
        const race::TowerLine& line = tower[k];
        // The differences are refreshed when the order changes and once a lap.
        const std::string gap = k == 0 ? "" : gap_text(line.gap);
        // shown_lap_ still holds the previous lap here, since add_updates moves it on only
        // afterwards. Doing that earlier would hide the new lap from this check, and the
        // differences would be refreshed only on a change of order.
        if (line.car == shown_top_three_[k] && race_.leader_lap() == shown_lap_) {
            continue;
        }
        Value changed = object({{"DiffToLeader", Value(gap)},
                                {"DiffToAhead", Value(k == 0 ? "" : gap_text(line.interval))}});
        // The differences alone are enough while the same car holds the place; a new car also
        // needs its name, team and colour replaced.
        if (line.car != shown_top_three_[k]) {
            const Entrant& e = entrants()[line.car];
            patch(changed,
                  object({{"RacingNumber", Value(e.number)},
                          {"Tla", Value(e.tla)},
                          {"BroadcastName", Value(e.first_name.substr(0, 1) + " " + e.tla)},
                          {"FullName", Value(e.first_name + " " + e.last_name)},
                          {"Team", Value(e.team)},
                          {"TeamColour", Value(e.colour)}}));
        }
        patch(step.top_three, object({{"Lines", object({{index_key(k), std::move(changed)}})}}));
        shown_top_three_[k] = line.car;
    }
}

// Appends to updates without clearing it. The events go first because the LapCompleted handler
// depends on the stint shown before add_car_changes updates it.
void RaceFeed::add_updates(const std::vector<race::Event>& events, std::chrono::milliseconds at,
                           Updates& updates) {
    Step step(at);
    for (const race::Event& event : events) {
        // The overload is picked by the event's type, so adding a type to race::Event without a
        // matching on fails to compile.
        std::visit([&](const auto& e) { on(e, step); }, event);
    }
    // At most one such note a step, placed after the messages that the step's events caused.
    if (random_.chance(300)) {
        add_chatter(step);
    }
    add_car_changes(step);
    add_tower_changes(step);

    // The cars' timing in one update, as the upstream mostly sends it.
    const auto& field = entrants();
    // Re-keys the patches from car index to racing number. The values are moved out, so
    // step.timing must not be read after this.
    Object timing;
    for (std::size_t i = 0; i < car_count; ++i) {
        if (!step.timing[i].is_null()) {
            timing.insert_or_assign(field[i].number, std::move(step.timing[i]));
        }
    }
    if (!timing.empty()) {
        updates.emplace_back("TimingData", object({{"Lines", Value(std::move(timing))}}));
    }
    // Unlike the timing above, each car's tyres and statistics go out as separate updates.
    for (std::size_t i = 0; i < car_count; ++i) {
        if (!step.app[i].is_null()) {
            updates.emplace_back("TimingAppData",
                                 lines_of(field[i].number, std::move(step.app[i])));
        }
        if (!step.stats[i].is_null()) {
            updates.emplace_back("TimingStats",
                                 lines_of(field[i].number, std::move(step.stats[i])));
        }
    }
    if (!step.top_three.is_null()) {
        updates.emplace_back("TopThree", std::move(step.top_three));
    }
    if (!step.pit_times.is_null()) {
        updates.emplace_back("PitLaneTimeCollection",
                             object({{"PitTimes", std::move(step.pit_times)}}));
    }
    // Has to stay after add_tower_changes, which compares with the old lap to decide on refreshing
    // the top three.
    if (race_.leader_lap() != shown_lap_) {
        shown_lap_ = race_.leader_lap();
        updates.emplace_back("LapCount", object({{"CurrentLap", Value(shown_lap_)}}));
    }
    if (step.track) {
        updates.emplace_back("TrackStatus", std::move(*step.track));
    }
    // One pair per message: in one object the index keys would be applied in
    // byte order, and "10" comes before "9".
    for (Value& m : step.messages) {
        updates.emplace_back(
            "RaceControlMessages",
            object({{"Messages", object({{index_key(messages_++), std::move(m)}})}}));
    }
}

}  // namespace replay
