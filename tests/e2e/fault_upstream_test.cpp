// Upstream faults, end to end: for each, the service keeps answering its
// routes, the event streams opened before the fault stay open and keep
// streaming, the supervisor reconnects after its pause, a healthy upstream
// then rebuilds the live state whole, and the process holds no more
// descriptors than before.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/json.hpp"
#include "data/transformer.hpp"
#include "fault_support.hpp"
#include "log/capture.hpp"
#include "replay/server.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"
#include "test_support/certificates.hpp"
#include "test_support/proc_stats.hpp"

namespace live::e2e::faults {
namespace {

#ifdef LIVE_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Long enough to exceed every gap between two frames of the recordings, also
// in the sanitizer builds; the healthy upstream's heartbeats come every 100 ms.
constexpr auto short_silence = sanitized ? 1200ms : 400ms;

// The negotiate and connect limits where the upstream keeps the client waiting.
constexpr auto short_wait = 200ms;

// --- the session -------------------------------------------------------------

constexpr std::string_view utc = "2024-05-26T13:00:00.000Z";

std::string feed(std::string_view topic, std::string_view document) {
    return R"({"M":[{"H":"Streaming","M":"feed","A":[")" + std::string(topic) + "\"," +
           std::string(document) + ",\"" + std::string(utc) + "\"]}]}";
}

const std::string session_state =
    R"({"Heartbeat":{"Utc":"2024-05-26T13:00:00.000Z","_kf":true},)"
    R"("DriverList":{"1":{"RacingNumber":"1","Tla":"VER","Line":1},)"
    R"("16":{"RacingNumber":"16","Tla":"LEC","Line":2},)"
    R"("44":{"RacingNumber":"44","Tla":"HAM","Line":3}},)"
    R"("TimingData":{"Lines":{"1":{"Position":"1","GapToLeader":"LAP 4"},)"
    R"("16":{"Position":"2","GapToLeader":"+0.8"},"44":{"Position":"3","GapToLeader":"+1.9"}}},)"
    R"("RaceControlMessages":{"Messages":[{"Utc":"2024-05-26T12:55:00","Message":"GREEN LIGHT"}]},)"
    R"("SessionInfo":{"Name":"Race","Type":"Race"}})";

// The faulty upstream's play: six updates that change the state (two of them
// extend an array, so that a frame applied twice would show), then frames
// that carry no update for four seconds.
replay::Recording faulty_session() {
    replay::Recording recording;
    recording.state = session_state;
    const std::string updates[] = {
        feed("TimingData", R"({"Lines":{"44":{"GapToLeader":"+1.2"}}})"),
        feed("RaceControlMessages", R"({"Messages":[{"Message":"YELLOW IN SECTOR 4"}]})"),
        feed("TimingData", R"({"Lines":{"16":{"Position":"3"},"44":{"Position":"2"}}})"),
        feed("RaceControlMessages", R"({"Messages":[{"Message":"CLEAR IN SECTOR 4"}]})"),
        feed("SessionInfo", R"({"ArchiveStatus":{"Status":"Generating"}})"),
        feed("TimingData", R"({"Lines":{"1":{"GapToLeader":"LAP 5"}}})"),
    };
    auto offset = 0ms;
    for (const std::string& update : updates) {
        offset += 20ms;
        recording.frames.push_back({offset, update});
    }
    for (int i = 0; i < 160; ++i) {
        offset += 25ms;
        recording.frames.push_back({offset, "{}"});
    }
    return recording;
}
constexpr std::size_t faulty_updates = 6;

// The healthy upstream's play: the same state, then heartbeats that change
// nothing in it, every 100 ms for as long as the test runs.
replay::Recording healthy_session() {
    replay::Recording recording;
    recording.state = session_state;
    recording.frames.push_back({50ms, feed("Heartbeat", R"({"Utc":"2024-05-26T13:00:00.000Z"})")});
    return recording;
}

data::Value expected_state() {
    data::Value state = *data::read_json(session_state);
    data::transform(state);
    return state;
}

std::string expected_drivers() {
    const data::Value state = expected_state();
    data::Array drivers;
    for (const auto& member : data::find_pointer(state, "/driverList")->as_object()) {
        drivers.push_back(member.value);
    }
    return data::to_json(data::Value(std::move(drivers)));
}

// --- the faults ------------------------------------------------------------------

using Counter = std::size_t (*)(const replay::Received&);

std::size_t negotiations(const replay::Received& r) {
    return r.negotiate_heads.size();
}
std::size_t upgrades(const replay::Received& r) {
    return r.upgrade_heads.size();
}
std::size_t subscriptions(const replay::Received& r) {
    return r.subscriptions;
}
std::size_t connections(const replay::Received& r) {
    return r.closed_connections;
}

constexpr const char* stream_ended = "stream ended unexpectedly, restarting client";
constexpr const char* silence = "timeout while waiting for next message, restarting client";
constexpr const char* start_failed = "error occored starting the client, restarting";

struct Fault {
    const char* name;
    void (*configure)(replay::Options&, FaultSettings&);
    // Updates each faulty connection relays before the fault; nothing when
    // the faulty attempts never get as far as the subscription reply.
    std::optional<std::size_t> relayed;
    // The supervisor's ERROR line for each faulty attempt (none: silent) and
    // a piece of its err field.
    const char* logged;
    const char* err;
    // How the faulty upstream counts the attempts it saw.
    Counter seen;
};

const Fault faults[] = {
    {"DropInTheMiddleOfAFrame",
     [](replay::Options& o, FaultSettings&) { o.faults.drop_mid_frame_after = 3; }, 3, stream_ended,
     nullptr, subscriptions},
    {"SilencePastTheLimit",
     [](replay::Options& o, FaultSettings& s) {
         o.faults.stall_after = 3;
         s.silence_limit = short_silence;
     },
     3, silence, "Elapsed", subscriptions},
    {"GarbageTextFrames",
     [](replay::Options& o, FaultSettings& s) {
         o.faults.garbage_text = true;
         s.silence_limit = short_silence;
     },
     faulty_updates, silence, "Elapsed", subscriptions},
    {"BinaryFrames",
     [](replay::Options& o, FaultSettings& s) {
         o.faults.binary_frames = true;
         s.silence_limit = short_silence;
     },
     faulty_updates, silence, "Elapsed", subscriptions},
    // One faulty connection only: the message is costly under the sanitizers,
    // where reading it takes long enough for a shorter silence limit to end
    // the connection first.
    {"MessageOver64MiB",
     [](replay::Options& o, FaultSettings& s) {
         o.faults.oversized_after = 3;
         s.faulty_attempts = 1;
         s.silence_limit = 60s;
     },
     3, stream_ended, nullptr, subscriptions},
    {"SessionInfoWithAName",
     [](replay::Options& o, FaultSettings&) { o.faults.session_name_after = 3; }, 3, nullptr,
     nullptr, subscriptions},
    {"Negotiate500WithoutJson",
     [](replay::Options& o, FaultSettings&) {
         o.negotiate_status = 500;
         o.negotiate_body = "Internal Server Error";
         o.negotiate_content_type = "text/plain";
     },
     std::nullopt, start_failed, "Json", negotiations},
    {"NegotiateHtml",
     [](replay::Options& o, FaultSettings&) { o.faults.negotiate = replay::NegotiateFault::html; },
     std::nullopt, start_failed, "Json", negotiations},
    {"NegotiateHeadTooSlow",
     [](replay::Options& o, FaultSettings& s) {
         s.negotiate_head_limit = short_wait;
         o.faults.negotiate_delay = 3 * short_wait;
     },
     std::nullopt, start_failed, "negotiation HTTP request timed out", negotiations},
    {"NegotiateNeverAnswers",
     [](replay::Options& o, FaultSettings& s) {
         o.faults.negotiate = replay::NegotiateFault::never;
         s.negotiate_head_limit = short_wait;
     },
     std::nullopt, start_failed, "negotiation HTTP request timed out", negotiations},
    {"UntrustedCertificateOnNegotiate",
     [](replay::Options&, FaultSettings& s) { s.faulty_tls = true; }, std::nullopt, start_failed,
     "certificate", connections},
    {"UntrustedCertificateOnConnect",
     [](replay::Options&, FaultSettings& s) {
         s.faulty_tls = true;
         s.reach = Reach::ws_url;
     },
     std::nullopt, start_failed, "certificate", connections},
    {"Upgrade401",
     [](replay::Options& o, FaultSettings&) {
         o.faults.upgrade = replay::UpgradeFault::unauthorized;
     },
     std::nullopt, start_failed, "declined", upgrades},
    {"UpgradeNeverAnswers",
     [](replay::Options& o, FaultSettings& s) {
         o.faults.upgrade = replay::UpgradeFault::never;
         s.connect_limit = short_wait;
     },
     std::nullopt, start_failed, "ws connect timed out", upgrades},
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

// --- checks ----------------------------------------------------------------------

constexpr Protocol protocols[] = {Protocol::http1, Protocol::http2};

// "/api/health" answers as always; "/api/drivers" answers with the driver
// list, or with 500 while the live state has none.
void expect_routes_answer(std::uint16_t port, const std::optional<std::string>& drivers) {
    for (Protocol protocol : protocols) {
        SCOPED_TRACE(name_of(protocol));
        auto health = fetch(protocol, port, "GET", "/api/health");
        EXPECT_EQ(health->head().status, 200);
        EXPECT_EQ(health->body(), R"({"success":true})");
        auto list = fetch(protocol, port, "GET", "/api/drivers");
        if (drivers) {
            EXPECT_EQ(list->head().status, 200);
            EXPECT_EQ(list->body(), *drivers);
        } else {
            EXPECT_EQ(list->head().status, 500);
            EXPECT_EQ(list->body(), "");
        }
    }
}

std::vector<std::string> events_of(const std::vector<std::string>& items) {
    std::vector<std::string> events;
    std::copy_if(items.begin(), items.end(), std::back_inserter(events),
                 [](const std::string& item) { return item != keep_alive_item; });
    return events;
}

bool has_after(const std::vector<std::string>& items, std::size_t from, std::string_view item) {
    return std::find(items.begin() + static_cast<std::ptrdiff_t>(std::min(from, items.size())),
                     items.end(), item) != items.end();
}

std::string field(const logging::Capture::Line& line, std::string_view name) {
    for (const auto& [key, value] : line.fields) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::string describe(const std::vector<logging::Capture::Line>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line.text + "\n";
    }
    return text;
}

class UpstreamFault : public ::testing::TestWithParam<Fault> {};

TEST_P(UpstreamFault, TheServiceRidesItOutAndAHealthyUpstreamRebuildsTheState) {
    const Fault& fault = GetParam();
    const replay::Recording faulty_recording = faulty_session();
    replay::Options faulty;
    faulty.recording = faulty_recording;
    FaultSettings settings;
    fault.configure(faulty, settings);
    // Signed by a test CA that the service does not trust.
    std::optional<test::TestCertificates> certificate;
    if (settings.faulty_tls) {
        certificate.emplace();
        faulty.cert_file = certificate->cert_file();
        faulty.key_file = certificate->key_file();
    }
    // Without a negotiation there are no credentials to check.
    faulty.check_credentials = settings.reach == Reach::negotiate;
    replay::Options healthy;
    healthy.recording = healthy_session();
    healthy.loop = true;

    const std::vector<std::string> healthy_events = connection_events(healthy.recording);
    const std::string& rebuilt = healthy_events.at(0);
    const std::string& heartbeat = healthy_events.at(1);
    std::vector<std::string> expected = {event_text("initial", data::Object{})};
    if (fault.relayed) {
        const std::vector<std::string> one = connection_events(faulty_recording, *fault.relayed);
        ASSERT_EQ(one.size(), *fault.relayed + 1);
        for (std::size_t i = 0; i < settings.faulty_attempts; ++i) {
            expected.insert(expected.end(), one.begin(), one.end());
        }
    }
    expected.push_back(rebuilt);

    logging::Capture capture("client::manager=error");
    FaultService live(std::move(faulty), std::move(healthy), settings);
    Watchers watchers(live.port(), {{Protocol::http1, true}, {Protocol::http2, false}});
    const auto all = [&](const std::function<bool(std::size_t)>& holds) {
        return [&watchers, holds] {
            for (std::size_t i = 0; i < watchers.size(); ++i) {
                if (!holds(i)) {
                    return false;
                }
            }
            return true;
        };
    };
    ASSERT_TRUE(
        watchers.pump_until(all([&](std::size_t i) { return !watchers.items(i).empty(); })));
    // What the process holds with the streams open and no upstream connection.
    const std::size_t baseline = test::open_descriptors();
    live.open_upstream();

    // The faulty attempts, then the supervisor comes back for another one.
    // (Longer than one patience: the 64 MiB message under ThreadSanitizer.)
    ASSERT_TRUE(watchers.pump_until([&] { return live.attempts() > settings.faulty_attempts; },
                                    3 * patience))
        << describe(capture.lines());
    EXPECT_TRUE(live.faulty().wait_for(
        [&](const replay::Received& r) { return fault.seen(r) >= settings.faulty_attempts; },
        patience))
        << "the faulty upstream did not see every attempt";
    const replay::Received at_fault = live.faulty().received();
    if (!fault.relayed) {
        EXPECT_EQ(at_fault.subscriptions, 0u) << "subscribed although the connection failed";
    }
    if (settings.faulty_tls) {
        // The peer that could not prove itself was sent nothing.
        EXPECT_TRUE(at_fault.negotiate_heads.empty());
        EXPECT_TRUE(at_fault.upgrade_heads.empty());
    }

    // The outage: the routes answer from the state as the last connection
    // left it, the streams stay open and keep streaming.
    const std::string drivers = expected_drivers();
    expect_routes_answer(live.port(),
                         fault.relayed ? std::optional<std::string>(drivers) : std::nullopt);
    std::vector<std::size_t> outage_start;
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        outage_start.push_back(watchers.items(i).size());
    }
    EXPECT_TRUE(watchers.pump_until(all([&](std::size_t i) {
        return has_after(watchers.items(i), outage_start[i], keep_alive_item);
    }))) << "no keep-alive while the upstream was away";

    live.release_healthy();
    ASSERT_TRUE(watchers.pump_until(all([&](std::size_t i) {
        return has_after(watchers.items(i), outage_start[i], rebuilt);
    }))) << describe(capture.lines());
    const std::string state = data::to_json(expected_state());
    EXPECT_TRUE(watchers.pump_until([&] { return data::to_json(live.state()) == state; }))
        << data::to_json(live.state());
    EXPECT_GE(live.healthy().received().subscriptions, 1u);

    for (std::size_t i = 0; i < watchers.size(); ++i) {
        SCOPED_TRACE(name_of(watchers.kind(i).protocol));
        EXPECT_FALSE(watchers.client(i).ended());
        const std::vector<std::string> events = events_of(watchers.items(i));
        ASSERT_GE(events.size(), expected.size());
        // Each faulty connection relayed its updates exactly up to the fault;
        // then the healthy upstream's state replaced everything.
        const std::vector<std::string> front(
            events.begin(), events.begin() + static_cast<std::ptrdiff_t>(expected.size()));
        EXPECT_EQ(difference(front, expected), "");
        const auto stray = std::find_if(
            events.begin() + static_cast<std::ptrdiff_t>(expected.size()), events.end(),
            [&](const std::string& event) { return event != heartbeat; });
        EXPECT_TRUE(stray == events.end()) << "after the rebuilt state: " << *stray;
        View view;
        for (const std::string& item : watchers.items(i)) {
            view.apply(item);
        }
        EXPECT_EQ(data::to_json(view.state()), state);
    }
    expect_routes_answer(live.port(), drivers);

    const std::vector<logging::Capture::Line> lines = capture.lines();
    if (fault.logged == nullptr) {
        EXPECT_TRUE(lines.empty()) << describe(lines);
    } else {
        const auto matching = std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.level == logging::Level::error && line.message == fault.logged &&
                   (fault.err == nullptr ||
                    field(line, "err").find(fault.err) != std::string::npos);
        });
        EXPECT_GE(static_cast<std::size_t>(matching), settings.faulty_attempts) << describe(lines);
    }

    // Whatever the faulty attempts opened is closed again: what remains over
    // the baseline is the healthy connection, at both of its ends.
    const std::size_t healthy_connection = 2;
    EXPECT_TRUE(watchers.pump_until([&] {
        return test::open_descriptors() == baseline + healthy_connection;
    })) << "open descriptors: "
        << test::open_descriptors() << ", expected " << baseline + healthy_connection;
}

INSTANTIATE_TEST_SUITE_P(Faults, UpstreamFault, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

// Not a fault: the status of the negotiate answer is not looked at, so a 500
// whose body holds a token leads to a working connection.
TEST(UpstreamNegotiate, A500AnswerWithATokenStillConnects) {
    replay::Options upstream;
    upstream.recording = healthy_session();
    upstream.loop = true;
    upstream.faults.negotiate = replay::NegotiateFault::error_json;
    replay::Options spare = upstream;
    FaultSettings settings;
    settings.faulty_attempts = 1;

    logging::Capture capture("client::manager=error");
    FaultService live(std::move(upstream), std::move(spare), settings);
    Watchers watchers(live.port(), {{Protocol::http1, false}});
    ASSERT_TRUE(watchers.pump_until([&] { return !watchers.items(0).empty(); }));
    live.open_upstream();

    const std::vector<std::string> healthy_events = connection_events(healthy_session());
    // The state, then a few heartbeats on the same connection.
    ASSERT_TRUE(watchers.pump_until([&] {
        return std::count(watchers.items(0).begin(), watchers.items(0).end(), healthy_events[1]) >=
               3;
    })) << describe(capture.lines());
    EXPECT_EQ(live.attempts(), 1u);
    const replay::Received received = live.faulty().received();
    EXPECT_EQ(received.negotiate_heads.size(), 1u);
    EXPECT_EQ(received.subscriptions, 1u);
    EXPECT_EQ(data::to_json(live.state()), data::to_json(expected_state()));
    EXPECT_TRUE(capture.lines().empty()) << describe(capture.lines());
}

}  // namespace
}  // namespace live::e2e::faults
