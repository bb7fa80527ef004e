/*
 * Runs a Supervisor against a scripted upstream and checks when it connects, gives up a
 * connection, queues messages and stops. A test fills FakeUpstream with lists of steps; each
 * connection attempt takes the front list and plays it through a ScriptedStream, and what the
 * supervisor passes on is read back by collect as text. Running starts the supervisor's loop on
 * the test's io_context and cancels it at the end of the scope. The loop reaches the upstream
 * through a plain pointer, so the upstream has to be declared before Running and outlive it.
 */
#include "client/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/json.hpp"
#include "log/capture.hpp"

namespace client::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The document must be valid JSON, since the parse result is dereferenced at once.
Message updates(std::string topic, const char* document) {
    message::Updates u;
    u.updates.push_back({std::move(topic), *data::read_json(document)});
    return Message(std::move(u));
}

Message initial(const char* document) {
    return Message(message::Initial{*data::read_json(document)});
}

// What a scripted connection does next.
struct End {};
// The connection stays open but gives nothing more, which the supervisor sees as silence.
struct Stall {};
// Runs an action from inside next(), just before the step that follows it. It yields no message,
// so the supervisor does not notice it as a step of its own.
struct Call {
    std::function<void()> action;
};
using Step = std::variant<Message, End, Stall, Call>;

// Plays one connection's steps from the front. Messages and calls are removed as they are used,
// but End and Stall stay in place, so reading again gives the same result.
class ScriptedStream : public MessageSource {
  public:
    ScriptedStream(std::deque<Step> steps, int& reads) : steps_(std::move(steps)), reads_(reads) {}

    asio::awaitable<std::optional<Message>> next() override {
        // Counted on entry, so a read that ends, stalls or is cancelled counts as well. The
        // counter belongs to FakeUpstream and adds up over its connections.
        ++reads_;
        while (!steps_.empty() && std::holds_alternative<Call>(steps_.front())) {
            std::get<Call>(steps_.front()).action();
            steps_.pop_front();
        }
        // A script that runs out counts as ended, so a trailing End only makes the intent plain.
        if (steps_.empty() || std::holds_alternative<End>(steps_.front())) {
            co_return std::nullopt;
        }
        if (std::holds_alternative<Stall>(steps_.front())) {
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       Clock::time_point::max());
            // Cancelling makes this wait throw, because use_awaitable turns the abort into an
            // exception; the co_return below is there for form.
            co_await forever.async_wait(asio::use_awaitable);  // ends only by cancellation
            co_return std::nullopt;
        }
        Message m = std::get<Message>(std::move(steps_.front()));
        steps_.pop_front();
        co_return m;
    }

  private:
    std::deque<Step> steps_;
    int& reads_;
};

// A fake upstream: each attempt takes the next scripted connection, or fails
// when none is left.
struct FakeUpstream {
    std::deque<std::deque<Step>> connections;
    // Start time of each attempt, the refused ones included.
    std::vector<Clock::time_point> attempts;
    int reads = 0;

    Connect connect() {
        // The lambda is an ordinary function that starts a static coroutine. The pointer is thus
        // copied into the coroutine's own frame, and the attempt does not depend on the lambda
        // object staying alive.
        return [this]() -> asio::awaitable<ConnectResult> { return attempt(this); };
    }

    static asio::awaitable<ConnectResult> attempt(FakeUpstream* self) {
        self->attempts.push_back(Clock::now());
        if (self->connections.empty()) {
            co_return result::fail(std::string("Refused"));
        }
        // The steps are moved out before the pop destroys their slot, so every attempt uses up one
        // scripted connection.
        auto steps = std::move(self->connections.front());
        self->connections.pop_front();
        co_return std::make_unique<ScriptedStream>(std::move(steps), self->reads);
    }
};

// Short times keep the tests quick: 20 ms before an attempt and 50 ms of silence before a
// connection is given up. The options point at upstream, which must stay where it is.
Options fast(FakeUpstream& upstream) {
    Options o;
    o.pause = 20ms;
    o.silence_limit = 50ms;
    o.connect = upstream.connect();
    return o;
}

// A supervisor running on io, as the service runs it; stopped and drained
// when the test ends.
class Running {
  public:
    Running(asio::io_context& io, Options options)
        : io_(io), supervisor_(io.get_executor(), std::move(options)) {
        // The loop is tied to the slot of stop_, which is how the destructor can cancel it. This
        // is done in the body, when both supervisor_ and stop_ exist.
        asio::co_spawn(io, supervisor_.run(),
                       asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    }
    // The order matters. The loop is cancelled and the channel closed first; restart() is needed
    // because a context that ran out of work stays stopped and would run nothing; poll() then runs
    // the handlers that are ready, without waiting for timers. Only after that are the members
    // destroyed.
    ~Running() {
        stop_.emit(asio::cancellation_type::terminal);
        supervisor_.close();
        io_.restart();
        io_.poll();
    }
    Supervisor& operator*() { return supervisor_; }
    Supervisor* operator->() { return &supervisor_; }

  private:
    asio::io_context& io_;
    Supervisor supervisor_;
    asio::cancellation_signal stop_;
};

// Reads until seen holds n entries in total or the stream gives nothing more. An update with two
// topics becomes one entry such as "updates a=1 b=2". Both references must stay valid until the
// coroutine is done.
asio::awaitable<void> collect(Supervisor& stream, std::vector<std::string>& seen, std::size_t n) {
    while (seen.size() < n) {
        auto m = co_await stream.next();
        if (!m) {
            co_return;
        }
        if (const auto* i = std::get_if<message::Initial>(m->get())) {
            seen.push_back("initial " + data::to_json(i->state));
        } else {
            std::string text = "updates";
            for (const auto& u : std::get<message::Updates>(**m).updates) {
                text += " " + u.topic + "=" + data::to_json(u.document);
            }
            seen.push_back(text);
        }
    }
}

TEST(CheckRestartTest, OnlyANamedSessionInfoUpdateRestarts) {
    struct Case {
        Message message;
        bool restart;
    };
    message::Updates mixed;
    mixed.updates.push_back({"lapCount", *data::read_json(R"({"currentLap":1})")});
    mixed.updates.push_back({"sessionInfo", *data::read_json(R"({"name":"Race"})")});
    // What counts is that an object under the exact topic "sessionInfo" has the key "name",
    // whatever its value, null included. One such update among others is enough. An array or
    // string that merely contains the word does not count, nor does an initial state.
    const Case cases[] = {
        {updates("sessionInfo", R"({"name":"Race"})"), true},
        {updates("sessionInfo", R"({"name":null})"), true},
        {updates("sessionInfo", R"({"name":{"x":1},"path":"p"})"), true},
        {Message(mixed), true},
        {updates("sessionInfo", R"({"path":"p"})"), false},
        {updates("sessionInfo", R"(["name"])"), false},
        {updates("sessionInfo", R"("name")"), false},
        {updates("SessionInfo", R"({"name":"Race"})"), false},
        {updates("sessionInfoX", R"({"name":"Race"})"), false},
        {updates("lapCount", R"({"name":"Race"})"), false},
        {initial(R"({"sessionInfo":{"name":"Race"}})"), false},
        {Message(message::Updates{}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_restart(c.message), c.restart);
    }
}

TEST(SupervisorTest, FirstAttemptWaitsForThePause) {
    asio::io_context io;
    FakeUpstream upstream;
    auto options = fast(upstream);
    options.pause = 100ms;
    // Taken before the supervisor exists, so the measured time cannot come out shorter than the
    // pause itself.
    const auto started = Clock::now();
    Running stream(io, options);
    io.run_for(150ms);
    ASSERT_GE(upstream.attempts.size(), 1u);
    EXPECT_GE(upstream.attempts[0] - started, 100ms);
}

TEST(SupervisorTest, FailedAttemptsRetryAfterThePauseWithoutEnd) {
    logging::Capture capture("error");
    asio::io_context io;
    FakeUpstream upstream;
    Running stream(io, fast(upstream));
    io.run_for(300ms);
    // With a 20 ms pause at most about 15 attempts fit into 300 ms; asking for five leaves room
    // for a slow machine.
    ASSERT_GE(upstream.attempts.size(), 5u);
    for (std::size_t i = 1; i < upstream.attempts.size(); ++i) {
        EXPECT_GE(upstream.attempts[i] - upstream.attempts[i - 1], 20ms);
    }
    const auto lines = capture.lines();
    // One line for each refused attempt, so no failure is silent and none is logged twice.
    ASSERT_EQ(lines.size(), upstream.attempts.size());
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, logging::Level::error);
        EXPECT_EQ(line.target, "client::manager");
        EXPECT_EQ(line.message, "error occored starting the client, restarting");
        ASSERT_EQ(line.fields.size(), 1u);
        EXPECT_EQ(line.fields[0], (std::pair<std::string, std::string>("err", "Refused")));
    }
}

TEST(SupervisorTest, RestartsOnSilenceEndAndNamedSessionInfo) {
    logging::Capture capture("error");
    asio::io_context io;
    FakeUpstream upstream;
    // The first connection falls silent, the second ends, and the third gets a session info with a
    // name, which is itself not passed on, so neither it nor the lapCount after it shows up in
    // seen. The fourth holds near misses: wrong case, no name, and an initial state. These pass
    // through as normal messages.
    upstream.connections = {
        {initial(R"({"a":1})"), Stall{}},
        {initial(R"({"a":2})"), End{}},
        {initial(R"({"a":3})"), updates("sessionInfo", R"({"name":null,"x":1})"),
         updates("lapCount", "1")},
        {updates("SessionInfo", R"({"name":"R"})"), updates("sessionInfo", R"({"path":"p"})"),
         initial(R"({"sessionInfo":{"name":"R"}})"), Stall{}},
    };
    Running stream(io, fast(upstream));
    std::vector<std::string> seen;
    asio::co_spawn(io, collect(*stream, seen, 6), asio::detached);
    // Four pauses of 20 ms and one silence of 50 ms come to about 130 ms before the fourth
    // connection. The rest of the time lets it stall too and refused attempts follow, hence the
    // lower bounds on attempts and lines below.
    io.run_for(500ms);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(initial {"a":1})",
                        R"(initial {"a":2})",
                        R"(initial {"a":3})",
                        R"(updates SessionInfo={"name":"R"})",
                        R"(updates sessionInfo={"path":"p"})",
                        R"(initial {"sessionInfo":{"name":"R"}})",
                    }));
    // Silence, end and the named session info each gave up their connection;
    // the first two say so, the last says nothing.
    EXPECT_GE(upstream.attempts.size(), 4u);
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "timeout while waiting for next message, restarting client");
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0].first, "err");
    EXPECT_EQ(lines[1].message, "stream ended unexpectedly, restarting client");
    EXPECT_TRUE(lines[1].fields.empty());
}

// Writes down what the supervisor tells its observer.
class Recorder final : public Observer {
  public:
    void attempt() noexcept override { calls.emplace_back("attempt"); }
    void connected() noexcept override { calls.emplace_back("connected"); }
    void failed(Failure failure) noexcept override {
        // Indexed by the numeric value of Failure, so the names must keep the order of its
        // enumerators.
        static constexpr const char* names[] = {"failed connect", "failed silence",
                                                "failed closed"};
        calls.emplace_back(names[static_cast<int>(failure)]);
    }
    void dropped() noexcept override { calls.emplace_back("dropped"); }

    std::vector<std::string> calls;
};

// Runs io until the condition holds, for at most two seconds.
void run_until(asio::io_context& io, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + 2s;
    while (!condition() && Clock::now() < deadline) {
        io.run_one_for(10ms);
    }
}

TEST(SupervisorTest, TellsItsObserverWhatBecameOfEachConnection) {
    asio::io_context io;
    FakeUpstream upstream;
    upstream.connections = {
        {initial(R"({"a":1})"), Stall{}},
        {initial(R"({"a":2})"), End{}},
        {initial(R"({"a":3})"), updates("sessionInfo", R"({"name":"R"})")},
        {initial(R"({"a":4})"), Stall{}},
    };
    auto recorder = std::make_shared<Recorder>();
    Options options = fast(upstream);
    options.observer = recorder;
    std::vector<std::string> seen;
    {
        Running stream(io, options);
        asio::co_spawn(io, collect(*stream, seen, 4), asio::detached);
        // Returning as soon as the fourth message is in stops the supervisor before the 50 ms
        // silence limit can turn the last entry into "failed silence".
        run_until(io, [&] { return seen.size() == 4; });
        ASSERT_EQ(seen.size(), 4U);
    }  // stopped while the fourth connection is open
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                   "attempt", "connected", "failed silence",  // stalled
                                   "attempt", "connected", "failed closed",   // ended
                                   "attempt", "connected", "dropped",         // a new session
                                   "attempt", "connected", "dropped",         // the stop
                               }));
}

TEST(SupervisorTest, TellsItsObserverOfEveryFailedAttempt) {
    asio::io_context io;
    FakeUpstream upstream;  // every attempt is refused
    auto recorder = std::make_shared<Recorder>();
    Options options = fast(upstream);
    options.observer = recorder;
    Running stream(io, options);
    run_until(io, [&] { return recorder->calls.size() >= 4; });
    ASSERT_GE(recorder->calls.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder->calls[i], i % 2 == 0 ? "attempt" : "failed connect") << i;
    }
}

TEST(SupervisorTest, QueuedMessagesSurviveARestart) {
    asio::io_context io;
    FakeUpstream upstream;
    upstream.connections = {
        {updates("lapCount", "1"), updates("lapCount", "2"), End{}},
        {updates("lapCount", "3"), Stall{}},
    };
    Running stream(io, fast(upstream));
    // The first connection queues two messages and ends, and the second queues one. Since the
    // messages wait in the supervisor's channel and not in the connection, they must all still be
    // there, in order, when reading starts.
    io.run_for(100ms);  // nobody reads yet: both connections come and go
    std::vector<std::string> seen;
    asio::co_spawn(io, collect(*stream, seen, 3), asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"updates lapCount=1", "updates lapCount=2",
                                              "updates lapCount=3"}));
}

TEST(SupervisorTest, AFullChannelHoldsTheSupervisorBack) {
    asio::io_context io;
    FakeUpstream upstream;
    std::deque<Step> many;
    // Eight more than the channel's 32 places, so the sender has to wait while nobody reads.
    for (int i = 0; i < 40; ++i) {
        many.push_back(updates("lapCount", std::to_string(i).c_str()));
    }
    upstream.connections = {many};
    auto options = fast(upstream);
    options.silence_limit = 10ms;  // a waiting send is not silence
    Running stream(io, options);
    io.run_for(200ms);
    // 32 queued, the 33rd waiting in its send; no restart while it waits.
    EXPECT_EQ(upstream.reads, 33);
    EXPECT_EQ(upstream.attempts.size(), 1u);
    std::vector<std::string> seen;
    asio::co_spawn(io, collect(*stream, seen, 40), asio::detached);
    io.run_for(100ms);
    ASSERT_EQ(seen.size(), 40u);
    // Once a reader makes room the held message and the rest follow, up to number 39, so nothing
    // was lost by waiting.
    EXPECT_EQ(seen.back(), "updates lapCount=39");
}

TEST(SupervisorTest, AReconnectRequestDropsTheConnectionAfterTheNextMessage) {
    asio::io_context io;
    FakeUpstream upstream;
    Supervisor* supervisor = nullptr;
    upstream.connections = {
        {updates("lapCount", "1"), Call{[&] { supervisor->reconnect(); }}, updates("lapCount", "2"),
         updates("lapCount", "3"), Stall{}},
        {initial("{}"), Stall{}},
    };
    auto options = fast(upstream);
    // Far longer than the run, so silence cannot be what causes the second attempt.
    options.silence_limit = 10s;
    Running stream(io, options);
    // The scripted call holds a reference to this pointer, so it must be set before io runs.
    supervisor = &*stream;
    std::vector<std::string> seen;
    asio::co_spawn(io, collect(*stream, seen, 3), asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(upstream.attempts.size(), 2u);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"updates lapCount=1", "updates lapCount=2", "initial {}"}));
}

TEST(SupervisorTest, ARequestMadeBeforeAConnectionIsServedByIt) {
    asio::io_context io;
    FakeUpstream upstream;
    upstream.connections = {{updates("lapCount", "1"), updates("lapCount", "2"), Stall{}}};
    auto options = fast(upstream);
    options.silence_limit = 10s;
    Running stream(io, options);
    // Asked before the loop has run at all. The first connection already satisfies the request, so
    // it must not be dropped after its first message: both messages arrive on a single attempt.
    stream->reconnect();
    std::vector<std::string> seen;
    asio::co_spawn(io, collect(*stream, seen, 2), asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(upstream.attempts.size(), 1u);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SupervisorTest, MessagesAreDroppedOnceTheChannelIsClosed) {
    asio::io_context io;
    FakeUpstream upstream;
    std::deque<Step> many;
    for (int i = 0; i < 100; ++i) {
        many.push_back(updates("lapCount", "1"));
    }
    upstream.connections = {many, {End{}}};
    Running stream(io, fast(upstream));
    // Closed before io first runs, so not one message can be queued. With 100 messages and 32
    // places the loop would get stuck in a send if closing did not make it drop them.
    stream->close();
    io.run_for(200ms);
    // Every message read and dropped, then the supervisor goes on reconnecting.
    EXPECT_GE(upstream.reads, 100);
    // Two scripted connections and at least one refused attempt.
    EXPECT_GE(upstream.attempts.size(), 3u);
}

TEST(SupervisorTest, AFailureEndsTheLoopWithItsException) {
    asio::io_context io;
    Options options;
    options.pause = 1ms;
    options.connect = []() -> asio::awaitable<ConnectResult> {
        throw std::runtime_error("out of memory");
        // Not reached, but a co_return is what makes the lambda a coroutine. The exception is
        // therefore thrown when the supervisor awaits the attempt, not when it calls connect.
        co_return result::fail(std::string("unreachable"));
    };
    Supervisor supervisor(io.get_executor(), options);
    std::exception_ptr failure;
    // A completion handler in place of detached, so the exception that ended run() can be looked
    // at.
    asio::co_spawn(io, supervisor.run(), [&](std::exception_ptr e) { failure = e; });
    io.run_for(100ms);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace client::supervisor
