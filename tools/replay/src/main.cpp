// replay: the replay upstream on the command line.
//
//   replay serve --recording FILE [options]   serve until SIGINT or SIGTERM
//                                             (SIGUSR1: stop sending frames)
//   replay generate [--seed N] [--seconds S] [--fps F] [--out FILE]
//
// Run without arguments for the list of options.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replay/generate.hpp"
#include "replay/server.hpp"

namespace {

// Printed to standard error by fail and to standard output by main when there are no arguments.
// Nothing ties this text to the flag comparisons in generate and serve, so an option that is added
// or renamed has to be changed in both places.
constexpr const char* usage = R"(usage:
  replay serve --recording FILE [options]
  replay generate [--seed N] [--seconds S] [--fps F] [--out FILE]

serve options:
  --recording FILE         recording to play (see README.md); none: an empty session
  --address ADDR           listen address (default 127.0.0.1)
  --port N                 listen port (default 0: any free port)
  --port-file FILE         write the bound port to FILE
  --cert FILE --key FILE   PEM certificate chain and key: serve https and wss
  --path PATH              hub path (default /signalr)
  --speed X                play X times as fast (default 1)
  --loop                   start over after the last frame instead of closing
  --hold                   keep the connection open after the last frame
  --shared-clock           one session for all connections, as a live upstream:
                           its clock starts with the first subscription, a later
                           one gets the state so far and the frames still to come
                           (not with --loop)
  --connections-file FILE  keep {"open":N,"most":M,"accepted":K} in FILE: the
                           WebSocket connections open now, open at once at most,
                           and accepted in all, rewritten whenever they change
  --no-auth                accept connect requests without a negotiated token
  --redirects N            redirect the negotiate request N times
  --drop-after N           close TCP (no close frame) after N frames
  --drop-mid-frame N       after N frames send half a frame, then close TCP
  --stall-after N          stop sending after N frames, keep the connection
  --garbage                a non-JSON text frame before every frame
  --binary                 a binary frame before every frame
  --oversized-after N      a text message over 64 MiB after N frames
  --session-name-after N   a SessionInfo update with a Name after N frames
  --negotiate-delay MS     delay the negotiate response head
  --negotiate-body-delay MS  send the negotiate body slowly, in three pieces
  --negotiate MODE         ok | 500 | html | empty | never
  --upgrade MODE           ok | never | 401

SIGINT or SIGTERM stops serving; SIGUSR1 stops the frames of every connection,
which stay open (a quiet feed from then on).
)";

// Ends the process with status 2, the status for a wrong command line. Because it does not return,
// number, choice and main can end a path in a call to it without a return value. std::exit does
// not unwind the stack, so the callers' locals are not destroyed.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "replay: " << message << "\n\n" << usage;
    std::exit(2);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned long long number(const std::string& flag, const std::string& value) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // strtoull stops at the first character it cannot use, so "12x" leaves end at the x and is
    // refused. An empty value needs its own test, because there end already points at the
    // terminator.
    if (value.empty() || *end != '\0') {
        fail(flag + " takes a number, not '" + value + "'");
    }
    return n;
}

// The choice that `mode` names for flag; any other mode is an error.
template <typename Choice>
Choice choice(const std::string& flag, const std::string& mode,
              std::initializer_list<std::pair<std::string_view, Choice>> choices) {
    for (const auto& [name, chosen] : choices) {
        if (name == mode) {
            return chosen;
        }
    }
    fail("unknown " + flag + " " + mode);
}

// Replaces the file at path with text: written beside it and renamed over it,
// so that a reader sees the old or the new content, never a part.
void replace_file(const std::string& path, const std::string& text) {
    // The temporary name lies in the same directory as path because rename cannot move a file
    // across file systems.
    const std::string written = path + ".new";
    {
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing here brings out write errors before the rename, and on failure the file at path
        // keeps its former content. The block closes the stream before rename runs.
        if (!out.flush()) {
            std::cerr << "replay: cannot write " << written << '\n';
            return;
        }
    }
    if (std::rename(written.c_str(), path.c_str()) != 0) {
        std::cerr << "replay: cannot rename " << written << " to " << path << '\n';
    }
}

// The JSON is put together by hand, as integers need no escaping. With one connection open, two at
// most and three accepted it gives {"open":1,"most":2,"accepted":3}.
std::string counts_text(const replay::WebsocketCounts& counts) {
    return "{\"open\":" + std::to_string(counts.open) +
           ",\"most\":" + std::to_string(counts.most_open) +
           ",\"accepted\":" + std::to_string(counts.accepted) + "}\n";
}

int generate(const std::vector<std::string>& args) {
    replay::GenerateOptions options;
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Every option of generate takes a value, so arguments are read in pairs and the value is
        // required before the flag is looked at. An unknown flag at the very end is therefore
        // reported as lacking a value.
        if (i + 1 >= args.size()) {
            fail(flag + " needs a value");
        }
        const std::string& value = args[++i];
        if (flag == "--seed") {
            options.seed = number(flag, value);
        } else if (flag == "--seconds") {
            options.duration = std::chrono::seconds(number(flag, value));
        } else if (flag == "--fps") {
            options.frames_per_second = std::strtod(value.c_str(), nullptr);
        } else if (flag == "--out") {
            out = value;
        } else {
            fail("unknown option " + flag);
        }
    }
    std::string text = replay::format_recording(replay::generate_session(options));
    if (out.empty()) {
        std::cout << text;
    } else {
        std::ofstream(out, std::ios::binary) << text;
    }
    return 0;
}

// Reads the options, checks how they combine, blocks the signals, constructs the server and then
// waits for a signal. Returns 0 after SIGINT or SIGTERM and 1 if the server cannot be constructed;
// mistakes in the options leave through fail with 2.
int serve(const std::vector<std::string>& args) {
    replay::Options options;
    std::string port_file;
    std::string connections_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Moves i on to the flag's value, so a branch may call this once at most, and branches for
        // plain switches must not call it. flag was bound before the move and goes on naming the
        // option in messages.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                fail(flag + " needs a value");
            }
            return args[++i];
        };
        auto count = [&] { return static_cast<std::size_t>(number(flag, value())); };
        if (flag == "--recording") {
            // The recording is read and parsed as soon as its flag is met, so a bad one ends the
            // program before the server is constructed.
            auto recording = replay::parse_recording(read_file(value()));
            if (!recording) {
                fail("bad recording: " + recording.error());
            }
            options.recording = std::move(*recording);
        } else if (flag == "--address") {
            options.address = value();
        } else if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(number(flag, value()));
        } else if (flag == "--port-file") {
            port_file = value();
        } else if (flag == "--cert") {
            options.cert_file = value();
        } else if (flag == "--key") {
            options.key_file = value();
        } else if (flag == "--path") {
            options.path = value();
        } else if (flag == "--speed") {
            options.speed = std::strtod(value().c_str(), nullptr);
            // Written as a negation so that NaN, which strtod accepts as text, is refused too.
            // Text that is not a number becomes 0 and fails the same test.
            if (!(options.speed > 0)) {
                fail("--speed takes a positive number");
            }
        } else if (flag == "--loop") {
            options.loop = true;
        } else if (flag == "--hold") {
            options.hold = true;
        } else if (flag == "--shared-clock") {
            options.shared_clock = true;
        } else if (flag == "--connections-file") {
            connections_file = value();
        } else if (flag == "--no-auth") {
            options.check_credentials = false;
        } else if (flag == "--redirects") {
            options.redirects = count();
        } else if (flag == "--drop-after") {
            options.faults.drop_after = count();
        } else if (flag == "--drop-mid-frame") {
            options.faults.drop_mid_frame_after = count();
        } else if (flag == "--stall-after") {
            options.faults.stall_after = count();
        } else if (flag == "--garbage") {
            options.faults.garbage_text = true;
        } else if (flag == "--binary") {
            options.faults.binary_frames = true;
        } else if (flag == "--oversized-after") {
            options.faults.oversized_after = count();
        } else if (flag == "--session-name-after") {
            options.faults.session_name_after = count();
        } else if (flag == "--negotiate-delay") {
            options.faults.negotiate_delay = std::chrono::milliseconds(count());
        } else if (flag == "--negotiate-body-delay") {
            options.faults.negotiate_body_delay = std::chrono::milliseconds(count());
        } else if (flag == "--negotiate") {
            using F = replay::NegotiateFault;
            options.faults.negotiate = choice<F>(flag, value(),
                                                 {{"ok", F::none},
                                                  {"500", F::error_json},
                                                  {"html", F::html},
                                                  {"empty", F::empty},
                                                  {"never", F::never}});
        } else if (flag == "--upgrade") {
            using F = replay::UpgradeFault;
            options.faults.upgrade = choice<F>(
                flag, value(), {{"ok", F::none}, {"never", F::never}, {"401", F::unauthorized}});
        } else {
            fail("unknown option " + flag);
        }
    }

    // Checked after the loop so that the order of the two flags does not matter.
    if (options.shared_clock && options.loop) {
        fail("--shared-clock plays the recording once: it does not combine with --loop");
    }
    if (!connections_file.empty()) {
        // Written once before the server exists, so a reader finds the file even if no client ever
        // connects.
        replace_file(connections_file, counts_text({}));
        // The callback holds its own copy of the path, so it does not depend on this function's
        // locals once it has moved into the server with the options.
        options.on_websockets = [connections_file](const replay::WebsocketCounts& counts) {
            replace_file(connections_file, counts_text(counts));
        };
    }

    // Block the signals before the server starts its thread, then wait for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // A thread inherits the signal mask of the thread that creates it, so the blocking has to come
    // first. A signal that reached an unblocked server thread would take its default action and
    // kill the process instead of staying pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The optional lets the construction sit inside the try block while the server lives on until
    // serve returns.
    std::optional<replay::Server> server;
    try {
        server.emplace(std::move(options));
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    // Written only now because with port 0 the number is not known until the server is
    // constructed.
    if (!port_file.empty()) {
        std::ofstream(port_file) << server->port() << '\n';
    }
    std::cout << "listening on " << server->base() << std::endl;
    for (;;) {
        int signal = 0;
        // Takes a pending signal in ordinary code and not in a handler, so the calls below are not
        // limited to async-signal-safe functions.
        sigwait(&signals, &signal);
        // SIGINT and SIGTERM leave the function, which destroys the server. After SIGUSR1 the loop
        // waits again, so a later signal can still end the program.
        if (signal != SIGUSR1) {
            return 0;
        }
        server->stop_frames();
        std::cout << "frames stopped" << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cout << usage;
        return 2;
    }
    std::string command = args.front();
    args.erase(args.begin());
    if (command == "generate") {
        return generate(args);
    }
    if (command == "serve") {
        return serve(args);
    }
    fail("unknown command " + command);
}
