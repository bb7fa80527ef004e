// The service's own tasks: a task that fails is logged and started again, a
// message that fails to apply is mended by a fresh upstream connection, and
// the whole service stops on request, ending every response properly.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "data/json.hpp"
#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "log/capture.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"
#include "test_support/generated_session.hpp"
#include "worker_loops.hpp"

namespace live::e2e {
namespace {

// The state a client holds once the whole recording has played.
data::Value final_state(const replay::Recording& recording) {
    View view;
    for (const std::string& event : connection_events(recording)) {
        view.apply(event);
    }
    return view.state();
}

// Whether the log has an ERROR line with that target and message, and with
// `field` first among its fields.
bool logged(const logging::Capture& capture, std::string_view target, std::string_view message,
            const std::pair<std::string, std::string>& field) {
    for (const auto& line : capture.lines()) {
        if (line.level == logging::Level::error && line.target == target &&
            line.message == message && !line.fields.empty() && line.fields.front() == field) {
            return true;
        }
    }
    return false;
}

struct FailureCase {
    const char* name;
    // The line that reports the failure: target, message and first field.
    const char* target;
    const char* message;
    std::pair<std::string, std::string> field;
    // Makes the task fail once.
    std::function<void(ServiceOptions&, std::shared_ptr<std::atomic<int>>)> inject;
    // Upstream connections the service ends up having made.
    std::size_t upstream_connections;
};

// A task of the service that fails, reported by the supervisor as one that
// restarts.
FailureCase task_failure(const char* task, decltype(FailureCase::inject) inject,
                         std::size_t upstream_connections) {
    return {task,
            "live",
            "task failed, restarting",
            {"task", "\"" + std::string(task) + "\""},
            std::move(inject),
            upstream_connections};
}

class TaskFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The failure is logged with its reason, the task runs again, and the service
// ends up whole: the live state is the recording's, every client holds it.
TEST_P(TaskFailureTest, IsLoggedAndTheTaskRunsAgain) {
    const FailureCase& c = GetParam();
    logging::Capture capture("error");
    const replay::Recording recording = test::generated_session(5, 4s);
    auto failures = std::make_shared<std::atomic<int>>(0);
    LiveSettings settings;
    settings.adjust = [&](ServiceOptions& options) { c.inject(options, failures); };
    LiveService live(upstream_for(held_open(recording), 4.0), settings);
    auto client = Client::get(Protocol::http1, live.port(), "/api/sse");
    EventReader reader(*client, false);
    ASSERT_TRUE(reader.wait_items(1));
    live.open_upstream();

    const std::string expected = data::to_json(final_state(recording));
    ASSERT_TRUE(eventually([&] { return data::to_json(live.state()) == expected; }))
        << data::to_json(live.state());
    EXPECT_EQ(failures->load(), 1);
    EXPECT_TRUE(logged(capture, c.target, c.message, c.field));
    EXPECT_EQ(live.upstream_connections(), c.upstream_connections);
    ASSERT_TRUE(eventually([&] {
        reader.wait_items(reader.items().size() + 1, 20ms);
        View view;
        for (const std::string& item : reader.items()) {
            view.apply(item);
        }
        return data::to_json(view.state()) == expected;
    }));
    // The listener still answers.
    EXPECT_EQ(fetch(Protocol::http1, live.port(), "GET", "/api/health")->head().status, 200);
}

// Throws the first time it is called.
void fail_once(const std::shared_ptr<std::atomic<int>>& failures) {
    if (failures->fetch_add(1) == 0) {
        throw std::runtime_error("injected failure");
    }
    failures->fetch_sub(1);
}

// A hook on the messages that fails once, at the tenth.
std::function<void(const client::Message&)> failing_at_tenth_message(
    std::shared_ptr<std::atomic<int>> failures) {
    auto seen = std::make_shared<int>(0);
    return [failures = std::move(failures), seen](const client::Message&) {
        if (++*seen == 10) {
            fail_once(failures);
        }
    };
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, TaskFailureTest,
    ::testing::Values(
        // The message that failed is missing from the state: a fresh
        // connection rebuilds it.
        task_failure(
            "sequencer",
            [](ServiceOptions& options, std::shared_ptr<std::atomic<int>> failures) {
                options.inspect_message = failing_at_tenth_message(std::move(failures));
            },
            2),
        task_failure(
            "supervisor",
            [](ServiceOptions& options, std::shared_ptr<std::atomic<int>> failures) {
                options.supervisor.connect = [failures, next = options.supervisor.connect] {
                    fail_once(failures);
                    return next();
                };
            },
            1),
        task_failure(
            "listener",
            [](ServiceOptions& options, std::shared_ptr<std::atomic<int>> failures) {
                auto accepted = std::make_shared<int>(0);
                // The first call comes before any client; the second
                // accepts the test's client.
                options.on_accept = [failures, accepted] {
                    if (++*accepted == 2) {
                        fail_once(failures);
                    }
                };
            },
            1),
        // The state is broken until the Initial of a fresh connection.
        FailureCase{"applying_a_message",
                    "client::consumers",
                    "failed to apply message, waiting for a fresh state",
                    {"error", "\"injected failure\""},
                    [](ServiceOptions& options, std::shared_ptr<std::atomic<int>> failures) {
                        options.before_apply = failing_at_tenth_message(std::move(failures));
                    },
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

struct Kind {
    Protocol protocol;
    bool gzip;
};

// Stopping ends every event stream as a finished response (the last chunk,
// END_STREAM, the gzip trailer), closes idle connections, refuses new ones,
// and the service has stopped within moments.
TEST(ServiceStopTest, EveryResponseEndsProperlyAndTheServiceStops) {
    LiveService live(upstream_for(held_open(test::generated_session(6, 4s)), 4.0), LiveSettings{});
    live.open_upstream();
    ASSERT_TRUE(eventually([&] { return data::find_pointer(live.state(), "/lapCount"); }));

    const std::vector<Kind> kinds = {{Protocol::http1, false},
                                     {Protocol::http1, true},
                                     {Protocol::http2, false},
                                     {Protocol::http2, true}};
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<EventReader>> readers;
    for (const Kind& kind : kinds) {
        const HeaderList headers = encoding_headers(kind.gzip);
        clients.push_back(Client::get(kind.protocol, live.port(), "/api/sse", headers));
        readers.push_back(std::make_unique<EventReader>(*clients.back(), kind.gzip));
        ASSERT_TRUE(readers.back()->wait_items(2));
    }
    auto idle = fetch(Protocol::http1, live.port(), "GET", "/api/health");
    ASSERT_EQ(idle->head().status, 200);

    live.service().stop();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(std::string(name_of(kinds[i].protocol)) + (kinds[i].gzip ? " gzip" : ""));
        EXPECT_TRUE(clients[i]->wait_complete());
        readers[i]->catch_up();
        EXPECT_EQ(readers[i]->gzip_ended(), kinds[i].gzip);  // the trailer checked out
        EXPECT_TRUE(clients[i]->read_until([&] { return clients[i]->ended(); }));
    }
    EXPECT_TRUE(eventually([&] { return live.service().stopped(); }));
    EXPECT_THROW(std::ignore = fetch(Protocol::http1, live.port(), "GET", "/api/health"),
                 std::runtime_error);
}

// The executable starts its feed before it reads the rest of its settings and
// binds: the upstream connection and the live state run with nothing
// listening; serve() then answers with the policy it was given, and a serve()
// A stop cancels the upstream connection wherever it is: that is no fault of
// the upstream, and no ERROR line says it is.
TEST(ServiceStopTest, StoppingLogsNoUpstreamFault) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "connecting");
        logging::Capture capture("error");
        LiveService live(upstream_for(held_open(test::generated_session(8, 4s)), 4.0),
                         LiveSettings{});
        if (connected) {
            live.open_upstream();
            ASSERT_TRUE(eventually([&] { return data::find_pointer(live.state(), "/lapCount"); }));
        }
        live.service().stop();
        ASSERT_TRUE(eventually([&] { return live.service().stopped(); }));
        for (const auto& line : capture.lines()) {
            ADD_FAILURE() << line.target << ": " << line.message;
        }
    }
}

// that cannot bind leaves the feed running for the caller to stop.
class TwoStepStartTest : public ::testing::Test {
  protected:
    std::unique_ptr<Service> start_feed(const std::string& address) {
        ServiceOptions options;
        options.address = address;
        options.supervisor.pause = 10ms;
        options.supervisor.silence_limit = 600s;
        options.restart_pause = 10ms;
        options.upstream.ws_url = [url = "ws://" + upstream_.base() + "/connect"] {
            return std::optional<std::string>(url);
        };
        options.connection_executors = loops_.all();
        return Service::start_feed(loops_.first(), std::move(options));
    }

    static bool has_lap_count(const Service& service) {
        bool found = false;
        service.app()->feed->read([&found](const data::Value& document) {
            found = data::find_pointer(document, "/lapCount") != nullptr;
        });
        return found;
    }

    static void stop(Service& service) {
        service.stop();
        EXPECT_TRUE(eventually([&] { return service.stopped(); }));
    }

    replay::Server upstream_{upstream_for(held_open(test::generated_session(7, 4s)), 4.0)};
    WorkerLoops loops_{2};
};

TEST_F(TwoStepStartTest, TheFeedRunsBeforeAnythingListensThenServeAnswers) {
    std::unique_ptr<Service> service = start_feed("127.0.0.1:0");
    loops_.start();
    ASSERT_TRUE(eventually([&] { return has_lap_count(*service); }));
    EXPECT_EQ(service->port(), 0);

    CorsPolicy cors;
    cors.origins = {"http://dash.example"};
    auto served = service->serve(cors, http::ServerOptions{});
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(*served, service->port());
    auto drivers = fetch(Protocol::http1, service->port(), "GET", "/api/drivers",
                         {{"origin", "http://dash.example"}});
    EXPECT_EQ(drivers->head().status, 200);
    EXPECT_EQ(drivers->head().header("access-control-allow-origin"), "http://dash.example");
    stop(*service);
}

TEST_F(TwoStepStartTest, AServeThatCannotBindLeavesTheFeedToBeStopped) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::unique_ptr<Service> service =
        start_feed("127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
    loops_.start();
    auto served = service->serve(CorsPolicy{}, http::ServerOptions{});
    ASSERT_FALSE(served);
    EXPECT_FALSE(served.error().empty());
    EXPECT_EQ(service->port(), 0);
    ASSERT_TRUE(eventually([&] { return has_lap_count(*service); }));
    stop(*service);
}

}  // namespace
}  // namespace live::e2e
