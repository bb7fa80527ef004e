// The synthetic session. Documents are built as JSON values with the
// upstream's PascalCase keys; updates use the patch forms the relay merges:
// objects member by member, arrays extended, index-key objects ({"0":{...}})
// addressing array entries.
#include "replay/generate.hpp"

#include <cstdio>
#include <random>

#include "data/json.hpp"

namespace replay {
namespace {

using data::Array;
using data::Object;
using data::Value;

constexpr const char* numbers[20] = {"1",  "11", "44", "63", "16", "55", "4",  "81", "14", "18",
                                     "10", "31", "23", "2",  "22", "3",  "77", "24", "20", "27"};
constexpr const char* first_names[] = {"Aron", "Bela", "Cato", "Dario", "Emil", "Fynn", "Gael",
                                       "Hugo", "Ivo",  "Jari", "Kian",  "Levi", "Milo", "Noah",
                                       "Otto", "Pio",  "Quin", "Remy",  "Sami", "Timo"};
constexpr const char* last_names[] = {
    "Adler", "Brandt", "Costa",  "Duval", "Eriksen", "Falk",  "Garcia", "Holm",  "Ito",   "Jensen",
    "Kovac", "Lind",   "Moreau", "Novak", "Olsen",   "Petit", "Quist",  "Rossi", "Silva", "Tanaka"};
constexpr const char* teams[10] = {"Aurora", "Borealis", "Cobalt", "Dynamo", "Ember",
                                   "Falcon", "Granite",  "Helix",  "Ion",    "Jade"};
constexpr const char* compounds[] = {"SOFT", "MEDIUM", "HARD"};

// Deterministic on every platform: only the engine's raw output is used.
class Random {
  public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t below(std::uint64_t n) { return engine_() % n; }
    bool chance(std::uint64_t one_in) { return below(one_in) == 0; }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    }

  private:
    std::mt19937_64 engine_;
};

std::string base64(Random& random, std::size_t bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes / 3 * 4 + 4);
    for (std::size_t i = 0; i < bytes / 3; ++i) {
        auto v = static_cast<unsigned>(random.below(1u << 24));
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    return out;
}

// 2024-05-26T13:00:00.000Z plus offset.
std::string timestamp(std::chrono::milliseconds offset) {
    long long ms = offset.count();
    long long seconds = ms / 1000;
    char text[40];
    std::snprintf(text, sizeof text, "2024-05-26T%02lld:%02lld:%02lld.%03lldZ",
                  13 + seconds / 3600 % 11, seconds / 60 % 60, seconds % 60, ms % 1000);
    return text;
}

std::string lap_time(double seconds) {
    char text[32];
    int minutes = static_cast<int>(seconds / 60);
    std::snprintf(text, sizeof text, "%d:%06.3f", minutes, seconds - minutes * 60);
    return text;
}

std::string decimal(double value, const char* format = "%.3f") {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

Value object(std::initializer_list<std::pair<std::string, Value>> members) {
    Object o;
    for (const auto& [key, value] : members) {
        o.insert_or_assign(key, value);
    }
    return Value(std::move(o));
}

Value segments(Random& random, std::size_t count) {
    Array a;
    for (std::size_t i = 0; i < count; ++i) {
        a.push_back(object({{"Status", Value(2048 + random.below(3))}}));
    }
    return Value(std::move(a));
}

Value timing_line(Random& random, std::size_t index) {
    Array sectors;
    for (int s = 0; s < 3; ++s) {
        sectors.push_back(object({{"Stopped", Value(false)},
                                  {"Value", Value(decimal(random.uniform(27, 33)))},
                                  {"PreviousValue", Value(decimal(random.uniform(27, 33)))},
                                  {"Status", Value(0)},
                                  {"OverallFastest", Value(false)},
                                  {"PersonalFastest", Value(random.chance(4))},
                                  {"Segments", segments(random, 8 + s)}}));
    }
    Array speeds;
    return object({
        {"GapToLeader", Value(index == 0 ? "" : "+" + decimal(index * 1.7 + random.uniform(0, 1)))},
        {"IntervalToPositionAhead",
         object({{"Value", Value(index == 0 ? "" : "+" + decimal(random.uniform(0.2, 3)))},
                 {"Catching", Value(random.chance(3))}})},
        {"Line", Value(index + 1)},
        {"Position", Value(std::to_string(index + 1))},
        {"ShowPosition", Value(true)},
        {"RacingNumber", Value(numbers[index])},
        {"Retired", Value(false)},
        {"InPit", Value(false)},
        {"PitOut", Value(false)},
        {"Stopped", Value(false)},
        {"Status", Value(64)},
        {"NumberOfLaps", Value(12)},
        {"NumberOfPitStops", Value(0)},
        {"Sectors", Value(std::move(sectors))},
        {"Speeds",
         object({{"I1", object({{"Value", Value(std::to_string(280 + random.below(40)))}})},
                 {"I2", object({{"Value", Value(std::to_string(250 + random.below(40)))}})},
                 {"FL", object({{"Value", Value(std::to_string(270 + random.below(40)))}})},
                 {"ST", object({{"Value", Value(std::to_string(300 + random.below(30)))}})}})},
        {"BestLapTime",
         object({{"Value", Value(lap_time(random.uniform(88, 92)))}, {"Lap", Value(7)}})},
        {"LastLapTime", object({{"Value", Value(lap_time(random.uniform(89, 94)))},
                                {"Status", Value(0)},
                                {"OverallFastest", Value(false)},
                                {"PersonalFastest", Value(false)}})},
    });
}

Value race_control_message(Random& random, std::chrono::milliseconds at, std::size_t n) {
    static constexpr const char* texts[] = {
        "TRACK LIMITS - TIME DELETED - CAR {} TURN 4 LAP {}",
        "CAR {} UNDER INVESTIGATION - CAUSING A COLLISION",
        "YELLOW IN TRACK SECTOR {}",
        "CLEAR IN TRACK SECTOR {}",
        "DRS ENABLED",
        "BLUE FLAG FOR CAR {}",
    };
    std::string text = texts[random.below(6)];
    for (std::size_t pos; (pos = text.find("{}")) != std::string::npos;) {
        text.replace(pos, 2, numbers[random.below(20)]);
    }
    return object({{"Utc", Value(timestamp(at))},
                   {"Lap", Value(10 + n / 3)},
                   {"Category", Value(n % 3 == 0 ? "Flag" : "Other")},
                   {"Message", Value(text)}});
}

Value initial_state(Random& random) {
    Object lines;
    Object stats;
    Object app;
    Object drivers;
    for (std::size_t i = 0; i < 20; ++i) {
        const std::string number = numbers[i];
        lines.insert_or_assign(number, timing_line(random, i));
        Array stints;
        stints.push_back(object({{"LapFlags", Value(0)},
                                 {"Compound", Value(compounds[random.below(3)])},
                                 {"New", Value("true")},
                                 {"TyresNotChanged", Value("0")},
                                 {"TotalLaps", Value(12)},
                                 {"StartLaps", Value(0)},
                                 {"LapTime", Value(lap_time(random.uniform(88, 92)))},
                                 {"LapNumber", Value(9)}}));
        app.insert_or_assign(number, object({{"RacingNumber", Value(number)},
                                             {"Line", Value(i + 1)},
                                             {"GridPos", Value(std::to_string(i + 1))},
                                             {"Stints", Value(std::move(stints))}}));
        Object best_speeds;
        for (const char* trap : {"I1", "I2", "FL", "ST"}) {
            best_speeds.insert_or_assign(
                trap, object({{"Value", Value(std::to_string(290 + random.below(40)))},
                              {"Position", Value(1 + random.below(20))}}));
        }
        Array best_sectors;
        for (int s = 0; s < 3; ++s) {
            best_sectors.push_back(object({{"Value", Value(decimal(random.uniform(27, 31)))},
                                           {"Position", Value(1 + random.below(20))}}));
        }
        stats.insert_or_assign(
            number, object({{"Line", Value(i + 1)},
                            {"RacingNumber", Value(number)},
                            {"PersonalBestLapTime",
                             object({{"Lap", Value(7)},
                                     {"Position", Value(i + 1)},
                                     {"Value", Value(lap_time(random.uniform(88, 92)))}})},
                            {"BestSectors", Value(std::move(best_sectors))},
                            {"BestSpeeds", Value(std::move(best_speeds))}}));
        const std::string first = first_names[i];
        const std::string last = last_names[(i * 7) % 20];
        std::string tla = last.substr(0, 3);
        for (char& c : tla) {
            c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        }
        drivers.insert_or_assign(
            number, object({{"RacingNumber", Value(number)},
                            {"BroadcastName", Value(first.substr(0, 1) + " " + tla)},
                            {"FullName", Value(first + " " + last)},
                            {"Tla", Value(tla)},
                            {"Line", Value(i + 1)},
                            {"TeamName", Value(std::string(teams[i / 2]) + " Racing")},
                            {"TeamColour",
                             Value(decimal(static_cast<double>(random.below(0xFFFFFF)), "%06.0f"))},
                            {"FirstName", Value(first)},
                            {"LastName", Value(last)},
                            {"Reference", Value(first.substr(0, 3) + last.substr(0, 3) + "01")},
                            {"HeadshotUrl", Value("https://media.example/" + number + ".png")},
                            {"CountryCode", Value("XYZ")}}));
    }
    Array messages;
    for (std::size_t n = 0; n < 40; ++n) {
        messages.push_back(race_control_message(random, std::chrono::milliseconds(-60000), n));
    }
    Array captures;
    for (std::size_t n = 0; n < 15; ++n) {
        captures.push_back(
            object({{"Utc", Value(timestamp(std::chrono::milliseconds(0)))},
                    {"RacingNumber", Value(numbers[random.below(20)])},
                    {"Path", Value("TeamRadio/CAPTURE_" + std::to_string(n) + ".mp3")}}));
    }
    Array top_three;
    for (std::size_t i = 0; i < 3; ++i) {
        top_three.push_back(object({{"Position", Value(std::to_string(i + 1))},
                                    {"RacingNumber", Value(numbers[i])},
                                    {"LapTime", Value(lap_time(random.uniform(88, 92)))},
                                    {"DiffToAhead", Value(i == 0 ? "" : "+0.412")},
                                    {"DiffToLeader", Value(i == 0 ? "" : "+0.871")}}));
    }
    Object prediction_drivers;
    for (std::size_t i = 0; i < 20; ++i) {
        prediction_drivers.insert_or_assign(numbers[i],
                                            object({{"RacingNumber", Value(numbers[i])},
                                                    {"CurrentPosition", Value(i + 1)},
                                                    {"PredictedPosition", Value(i + 1)},
                                                    {"CurrentPoints", Value(200.0 - 10 * i)},
                                                    {"PredictedPoints", Value(210.0 - 10 * i)}}));
    }
    Array series;
    for (std::size_t n = 0; n < 10; ++n) {
        series.push_back(object(
            {{"Utc", Value(timestamp(std::chrono::milliseconds(0)))}, {"Lap", Value(n + 1)}}));
    }

    return object({
        {"Heartbeat",
         object({{"Utc", Value(timestamp(std::chrono::milliseconds(0)))}, {"_kf", Value(true)}})},
        {"CarData.z", Value(base64(random, 96 * 1024))},
        {"Position.z", Value(base64(random, 96 * 1024))},
        {"ExtrapolatedClock", object({{"Utc", Value(timestamp(std::chrono::milliseconds(0)))},
                                      {"Remaining", Value("01:30:00")},
                                      {"Extrapolating", Value(true)}})},
        {"TopThree", object({{"Withheld", Value(false)}, {"Lines", Value(std::move(top_three))}})},
        {"RcmSeries", object({{"Series", Value(Array{})}})},
        {"TimingStats", object({{"Withheld", Value(false)},
                                {"Lines", Value(std::move(stats))},
                                {"SessionType", Value("Race")},
                                {"_kf", Value(true)}})},
        {"TimingAppData", object({{"Lines", Value(std::move(app))}})},
        {"WeatherData", object({{"AirTemp", Value("24.1")},
                                {"Humidity", Value("48.0")},
                                {"Pressure", Value("1012.3")},
                                {"Rainfall", Value("0")},
                                {"TrackTemp", Value("41.7")},
                                {"WindDirection", Value("212")},
                                {"WindSpeed", Value("1.8")},
                                {"_kf", Value(true)}})},
        {"TrackStatus", object({{"Status", Value("1")}, {"Message", Value("AllClear")}})},
        {"SessionStatus", object({{"Status", Value("Started")}})},
        {"DriverList", Value(std::move(drivers))},
        {"RaceControlMessages", object({{"Messages", Value(std::move(messages))}})},
        {"SessionInfo", object({{"Meeting", object({{"Key", Value(1234)},
                                                    {"Name", Value("Grand Prix of Nowhere")},
                                                    {"Location", Value("Nowhere")}})},
                                {"ArchiveStatus", object({{"Status", Value("Generating")}})},
                                {"Key", Value(9876)},
                                {"Type", Value("Race")},
                                {"Name", Value("Race")},
                                {"StartDate", Value("2024-05-26T15:00:00")},
                                {"EndDate", Value("2024-05-26T17:00:00")},
                                {"GmtOffset", Value("02:00:00")},
                                {"Path", Value("2024/2024-05-26_Nowhere/2024-05-26_Race/")}})},
        {"SessionData",
         object({{"Series", Value(std::move(series))},
                 {"StatusSeries",
                  Value(Array{object({{"Utc", Value(timestamp(std::chrono::milliseconds(0)))},
                                      {"SessionStatus", Value("Started")}})})}})},
        {"LapCount", object({{"CurrentLap", Value(12)}, {"TotalLaps", Value(78)}})},
        {"TimingData", object({{"Lines", Value(std::move(lines))}, {"Withheld", Value(false)}})},
        {"TeamRadio", object({{"Captures", Value(std::move(captures))}})},
        {"PitLaneTimeCollection", object({{"PitTimes", Value(Object{})}})},
        {"ChampionshipPrediction", object({{"Drivers", Value(std::move(prediction_drivers))}})},
    });
}

std::string feed_frame(const std::vector<std::pair<std::string, Value>>& updates,
                       std::chrono::milliseconds at) {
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

// One car's update of TimingData: a sector through its index key, gaps, or a
// completed lap.
Value timing_update(Random& random, std::size_t car, std::size_t& laps) {
    std::string number = numbers[car];
    Value line;
    switch (random.below(4)) {
        case 0: {
            std::string sector = std::to_string(random.below(3));
            std::string segment = std::to_string(random.below(8));
            line = object(
                {{"Sectors",
                  object({{sector,
                           object({{"Value", Value(decimal(random.uniform(27, 33)))},
                                   {"Segments",
                                    object({{segment,
                                             object({{"Status",
                                                      Value(2049 + random.below(3))}})}})}})}})}});
            break;
        }
        case 1:
            line = object({{"GapToLeader", Value("+" + decimal(car * 1.7 + random.uniform(0, 1)))},
                           {"IntervalToPositionAhead",
                            object({{"Value", Value("+" + decimal(random.uniform(0.2, 3)))}})}});
            break;
        case 2:
            ++laps;
            line =
                object({{"LastLapTime", object({{"Value", Value(lap_time(random.uniform(88, 94)))},
                                                {"PersonalFastest", Value(random.chance(5))}})},
                        {"NumberOfLaps", Value(12 + laps / 20)}});
            break;
        default:
            line = object(
                {{"Speeds",
                  object({{"ST",
                           object({{"Value", Value(std::to_string(300 + random.below(30)))}})}})}});
    }
    return object({{"Lines", object({{number, std::move(line)}})}});
}

}  // namespace

Recording generate_session(const GenerateOptions& options) {
    Random random(options.seed);
    Recording recording;
    recording.state = data::to_json(initial_state(random));

    const double fps = options.frames_per_second > 0 ? options.frames_per_second : 20.0;
    const auto count =
        static_cast<std::size_t>(static_cast<double>(options.duration.count()) * fps);
    std::size_t laps = 0;
    std::size_t messages = 40;
    std::size_t captures = 15;
    std::size_t current_lap = 12;
    for (std::size_t tick = 0; tick < count; ++tick) {
        auto at = std::chrono::milliseconds(
            static_cast<long long>(static_cast<double>(tick) * 1000.0 / fps));
        std::vector<std::pair<std::string, Value>> updates;
        updates.emplace_back("TimingData", timing_update(random, random.below(20), laps));
        if (random.chance(3)) {
            updates.emplace_back("TimingData", timing_update(random, random.below(20), laps));
        }
        if (tick % 5 == 0) {
            updates.emplace_back("CarData.z", Value(base64(random, 1200 + random.below(800))));
        }
        if (tick % 6 == 3) {
            updates.emplace_back("Position.z", Value(base64(random, 700 + random.below(300))));
        }
        if (tick % 20 == 10) {
            updates.emplace_back(
                "ExtrapolatedClock",
                object(
                    {{"Utc", Value(timestamp(at))},
                     {"Remaining", Value("01:2" + std::to_string(9 - tick / 1200 % 10) + ":00")}}));
        }
        if (tick % 100 == 50) {
            updates.emplace_back("Heartbeat", object({{"Utc", Value(timestamp(at))}}));
        }
        if (random.chance(150)) {
            std::string car = numbers[random.below(20)];
            updates.emplace_back(
                "TimingAppData",
                object(
                    {{"Lines",
                      object(
                          {{car,
                            object({{"Stints",
                                     object({{"0", object({{"TotalLaps",
                                                            Value(13 + tick / 1800)}})}})}})}})}}));
        }
        if (random.chance(300)) {
            updates.emplace_back(
                "RaceControlMessages",
                object({{"Messages", Value(Array{race_control_message(random, at, messages++)})}}));
        }
        if (tick % 1200 == 600) {
            updates.emplace_back(
                "WeatherData",
                object({{"AirTemp", Value(decimal(random.uniform(23, 25), "%.1f"))},
                        {"TrackTemp", Value(decimal(random.uniform(40, 43), "%.1f"))},
                        {"Humidity", Value(decimal(random.uniform(45, 50), "%.1f"))},
                        {"Rainfall", Value("0")},
                        {"_kf", Value(true)}}));
        }
        if (tick % 1800 == 900) {
            updates.emplace_back("LapCount", object({{"CurrentLap", Value(++current_lap)}}));
            updates.emplace_back(
                "TopThree",
                object({{"Lines", object({{"1", object({{"LapTime", Value(lap_time(random.uniform(
                                                                        88, 92)))}})}})}}));
        }
        if (random.chance(900)) {
            bool yellow = random.chance(2);
            updates.emplace_back("TrackStatus",
                                 object({{"Status", Value(yellow ? "2" : "1")},
                                         {"Message", Value(yellow ? "Yellow" : "AllClear")}}));
        }
        if (random.chance(1200)) {
            updates.emplace_back(
                "TeamRadio",
                object(
                    {{"Captures", Value(Array{object(
                                      {{"Utc", Value(timestamp(at))},
                                       {"RacingNumber", Value(numbers[random.below(20)])},
                                       {"Path", Value("TeamRadio/CAPTURE_" +
                                                      std::to_string(captures) + ".mp3")}})})}}));
            ++captures;
        }
        if (tick == count / 2) {
            // Session information changes during a session without a new Name.
            updates.emplace_back(
                "SessionInfo",
                object({{"ArchiveStatus", object({{"Status", Value("Complete")}})}}));
        }
        recording.frames.push_back(Frame{at, feed_frame(updates, at)});
    }
    return recording;
}

}  // namespace replay
