// The synthetic session: a race that runs ten times faster than the
// recording's clock (a 90-second lap passes in 9 seconds), so that a few
// minutes hold overtakes, pit stops, flags and a change of weather. Documents
// are built as JSON values with the upstream's PascalCase keys; updates use
// the patch forms the relay merges: objects member by member, arrays
// extended, index-key objects ({"0":{...}}) addressing array entries.
#include "replay/generate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/json.hpp"
#include "documents.hpp"
#include "entrants.hpp"
#include "race.hpp"
#include "race_feed.hpp"
#include "random.hpp"
#include "weather.hpp"

namespace replay {
namespace {

using data::Array;
using data::Object;
using data::Value;

// At 20 frames per second each frame moves the race on by 10 / 20 = 0.5 race seconds.
constexpr double race_seconds_per_second = 10.0;
constexpr int scheduled_laps = 78;

// Random text in the base64 alphabet, standing in for a payload of the given size. The size is
// rounded down to whole groups of three bytes, so no "=" padding is ever needed: 1000 bytes give
// 333 groups, or 1332 characters.
std::string base64(Random& random, std::size_t bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes / 3 * 4 + 4);
    for (std::size_t i = 0; i < bytes / 3; ++i) {
        // One draw of 24 bits makes a whole group, cut into four indexes of 6 bits each.
        auto v = static_cast<unsigned>(random.below(1u << 24));
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    return out;
}

// "01:23:45"
std::string clock_text(double seconds) {
    // Held at zero, so a race that outlasts its clock shows "00:00:00" and not a negative time.
    // 5025 seconds give 1 hour, 83 % 60 = 23 minutes and 45 seconds.
    const long long s = std::max(0LL, std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// Enough laps that the leader never reaches the end within the session.
int total_laps(std::chrono::seconds duration) {
    // The session's length in race seconds over the length of an ideal lap: 600 seconds of
    // recording are 6000 race seconds. The cast below drops the fraction of a lap, which the 3
    // extra laps make up for, and short sessions keep the scheduled number.
    const double laps =
        static_cast<double>(duration.count()) * race_seconds_per_second / race::ideal_lap;
    return std::max(scheduled_laps, race::leader_laps_at_start + 3 + static_cast<int>(laps));
}

// The topics that the race does not drive.
void add_session_topics(Random& random, Object& state) {
    // Builds the starting documents of these topics in the given state. The draws come from the
    // one generator in sequence, so moving or adding one changes what a seed produces from there
    // on.
    Object drivers;
    Object prediction_drivers;
    const auto& field = entrants();
    for (std::size_t i = 0; i < field.size(); ++i) {
        const Entrant& e = field[i];
        // Line and the positions below follow the table's order, which is also the order in which
        // Race first places its cars on the road, since both use the same index.
        drivers.insert_or_assign(
            e.number, object({{"RacingNumber", Value(e.number)},
                              {"BroadcastName", Value(e.first_name.substr(0, 1) + " " + e.tla)},
                              {"FullName", Value(e.first_name + " " + e.last_name)},
                              {"Tla", Value(e.tla)},
                              {"Line", Value(i + 1)},
                              {"TeamName", Value(e.team)},
                              {"TeamColour", Value(e.colour)},
                              {"FirstName", Value(e.first_name)},
                              {"LastName", Value(e.last_name)},
                              {"Reference",
                               Value(e.first_name.substr(0, 3) + e.last_name.substr(0, 3) + "01")},
                              {"HeadshotUrl", Value("https://media.example/" + e.number + ".png")},
                              {"CountryCode", Value("XYZ")}}));
        // Points fall by 10 from one driver to the next, from 200 down to 10, and the prediction
        // adds 10 to each.
        prediction_drivers.insert_or_assign(e.number,
                                            object({{"RacingNumber", Value(e.number)},
                                                    {"CurrentPosition", Value(i + 1)},
                                                    {"PredictedPosition", Value(i + 1)},
                                                    {"CurrentPoints", Value(200.0 - 10 * i)},
                                                    {"PredictedPoints", Value(210.0 - 10 * i)}}));
    }
    // Captures 0 to 14. generate_session numbers its own from 15, so the two counts have to be
    // changed together to keep the paths distinct.
    Array captures;
    for (std::size_t n = 0; n < 15; ++n) {
        // One minute before the recording starts, so 13:19:00.000.
        captures.push_back(
            object({{"Utc", Value(timestamp(std::chrono::milliseconds(-60000)))},
                    {"RacingNumber", Value(field[random.below(field.size())].number)},
                    {"Path", Value("TeamRadio/CAPTURE_" + std::to_string(n) + ".mp3")}}));
    }
    Array series;
    for (std::size_t n = 0; n < 10; ++n) {
        series.push_back(object(
            {{"Utc", Value(timestamp(std::chrono::milliseconds(0)))}, {"Lap", Value(n + 1)}}));
    }

    const auto start = std::chrono::milliseconds(0);
    state.insert_or_assign("Heartbeat",
                           object({{"Utc", Value(timestamp(start))}, {"_kf", Value(true)}}));
    // 96 KiB divide evenly into groups of three and become 131072 characters, which makes the
    // initial state a large message.
    state.insert_or_assign("CarData.z", Value(base64(random, 96 * 1024)));
    state.insert_or_assign("Position.z", Value(base64(random, 96 * 1024)));
    state.insert_or_assign("ExtrapolatedClock", object({{"Utc", Value(timestamp(start))},
                                                        {"Remaining", Value("01:30:00")},
                                                        {"Extrapolating", Value(true)}}));
    state.insert_or_assign("RcmSeries", object({{"Series", Value(Array{})}}));
    state.insert_or_assign("SessionStatus", object({{"Status", Value("Started")}}));
    state.insert_or_assign("DriverList", Value(std::move(drivers)));
    state.insert_or_assign("SessionInfo",
                           object({{"Meeting", object({{"Key", Value(1234)},
                                                       {"Name", Value("Grand Prix of Nowhere")},
                                                       {"Location", Value("Nowhere")}})},
                                   {"ArchiveStatus", object({{"Status", Value("Generating")}})},
                                   {"Key", Value(9876)},
                                   {"Type", Value("Race")},
                                   {"Name", Value("Race")},
                                   {"StartDate", Value("2024-05-26T15:00:00")},
                                   {"EndDate", Value("2024-05-26T17:00:00")},
                                   {"GmtOffset", Value("02:00:00")},
                                   {"Path", Value("2024/2024-05-26_Nowhere/2024-05-26_Race/")}}));
    state.insert_or_assign(
        "SessionData",
        object({{"Series", Value(std::move(series))},
                {"StatusSeries", Value(Array{object({{"Utc", Value(timestamp(start))},
                                                     {"SessionStatus", Value("Started")}})})}}));
    state.insert_or_assign("TeamRadio", object({{"Captures", Value(std::move(captures))}}));
    state.insert_or_assign("ChampionshipPrediction",
                           object({{"Drivers", Value(std::move(prediction_drivers))}}));
}

// Packs one tick's updates into a single message, all with the same time. A lone heartbeat gives
// {"M":[{"H":"Streaming","M":"feed","A":["Heartbeat",{...},"2024-05-26T..."]}]}. An empty list
// would give an empty "M" array, which generate_session prevents by adding a speed trap.
std::string feed_frame(const Updates& updates, std::chrono::milliseconds at) {
    // Written by hand to keep the upstream's member order "H", "M", "A".
    std::string out = "{\"M\":[";
    for (std::size_t i = 0; i < updates.size(); ++i) {
        out += i == 0 ? "" : ",";
        out += R"({"H":"Streaming","M":"feed","A":[)";
        data::write_json_string(updates[i].first, out);
        out += ',';
        data::write_json(updates[i].second, out);
        out += ',';
        data::write_json_string(timestamp(at), out);
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace

// Sets up the race and its feeds, writes the state they start from, then steps the race once per
// frame and records what changed. Frame times are worked out from the tick number and not read
// from a clock.
Recording generate_session(const GenerateOptions& options) {
    Random random(options.seed);
    race::Race race(random);
    RaceFeed feed(random, race, total_laps(options.duration));
    Weather weather(random, options.duration);

    Object state;
    add_session_topics(random, state);
    feed.add_initial(state);
    state.insert_or_assign("WeatherData", weather.initial());
    Recording recording;
    // Written out before the first step, so the frames hold only what happens after this state.
    // Stepping the race earlier would leave a client without those changes.
    recording.state = data::to_json(Value(std::move(state)));

    // Zero, negative and NaN rates all fail the comparison and fall back to 20, which keeps the
    // divisions by fps below defined.
    const double fps = options.frames_per_second > 0 ? options.frames_per_second : 20.0;
    // The fraction is dropped: 10 seconds at 20 frames per second give 200 frames. A duration of
    // zero gives none, only the state.
    const auto count =
        static_cast<std::size_t>(static_cast<double>(options.duration.count()) * fps);
    const auto& field = entrants();
    std::size_t captures = 15;
    for (std::size_t tick = 0; tick < count; ++tick) {
        // Computed afresh from the tick and not added up, so rounding to milliseconds does not
        // build up: at 30 frames per second the ticks fall at 0, 33, 66 and 100 ms.
        const auto at = std::chrono::milliseconds(
            static_cast<long long>(static_cast<double>(tick) * 1000.0 / fps));
        Updates updates;
        // The race moves first, so that the clock sent further down in the same frame already
        // includes this step.
        feed.add_updates(race.step(race_seconds_per_second / fps), at, updates);
        // The topics below go by ticks, not by time, so their rate follows fps. At 20 frames per
        // second car data comes every 0.25 s, positions every 0.3 s, the clock every second and a
        // heartbeat every 5 s. The differing remainders spread some of them over different frames.
        if (tick % 5 == 0) {
            updates.emplace_back("CarData.z", Value(base64(random, 1200 + random.below(800))));
        }
        if (tick % 6 == 3) {
            updates.emplace_back("Position.z", Value(base64(random, 700 + random.below(300))));
        }
        if (tick % 20 == 10) {
            // 5400 seconds are the "01:30:00" of the initial state. The clock runs in race time,
            // so it falls ten times as fast as the Utc beside it: when race.elapsed() is 60 it
            // reads "01:29:00".
            updates.emplace_back("ExtrapolatedClock",
                                 object({{"Utc", Value(timestamp(at))},
                                         {"Remaining", Value(clock_text(5400 - race.elapsed()))}}));
        }
        if (tick % 100 == 50) {
            updates.emplace_back("Heartbeat", object({{"Utc", Value(timestamp(at))}}));
        }
        // An empty result means that there is no weather to report at this tick.
        if (std::optional<Value> report = weather.update(at)) {
            updates.emplace_back("WeatherData", std::move(*report));
        }
        // The update is an array with one entry, which extends the list a client already holds.
        // The running number is raised afterwards so that the next path differs.
        if (random.chance(1200)) {
            updates.emplace_back(
                "TeamRadio",
                object({{"Captures",
                         Value(Array{object(
                             {{"Utc", Value(timestamp(at))},
                              {"RacingNumber", Value(field[random.below(field.size())].number)},
                              {"Path", Value("TeamRadio/CAPTURE_" + std::to_string(captures) +
                                             ".mp3")}})})}}));
            ++captures;
        }
        // True for a single tick, for instance tick 100 of 200. The update leaves out all other
        // members, and the merge keeps their values.
        if (tick == count / 2) {
            // Session information changes during a session without a new Name.
            updates.emplace_back(
                "SessionInfo",
                object({{"ArchiveStatus", object({{"Status", Value("Complete")}})}}));
        }
        // Has to stay behind all the other topics, since it fills only those frames that they left
        // empty.
        if (updates.empty()) {
            // Every frame carries something, as the upstream's do: a speed trap.
            const Entrant& e = field[random.below(field.size())];
            // Names one speed of one driver by its path through the nested objects, so the merge
            // leaves the rest of that driver's line alone. The value is text from "300" to "329".
            updates.emplace_back(
                "TimingData",
                object(
                    {{"Lines",
                      object({{e.number,
                               object({{"Speeds",
                                        object({{"ST", object({{"Value",
                                                                Value(std::to_string(
                                                                    300 + random.below(
                                                                              30)))}})}})}})}})}}));
        }
        recording.frames.push_back(Frame{at, feed_frame(updates, at)});
    }
    return recording;
}

}  // namespace replay
