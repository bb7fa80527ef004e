#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "attacks.hpp"

namespace abuse {

namespace {

constexpr std::string_view usage = R"(usage: abuse --attack NAME [options]
  --attack NAME        chunk-line, trailer, h2-head, h2-malformed, h2-refused,
                       stalled-sse, metrics-idle, smuggle, host
  --live PATH          the relay executable (default: next to this build's abuse)
  --label TEXT         names the build in the report line (default: none)
  --env NAME=VALUE     added to the relay's environment (repeatable)
  --nofile N           the relay's descriptor limit, soft and hard (default: inherited)
  --seconds S          the attack stops after S seconds at the latest (default 10)
  --count N            requests (chunk-line, trailer: one connection each; h2-*: on one
                       connection), event-stream clients (stalled-sse), idle connections
                       (metrics-idle); smuggle and host send their fixed cases
  --sources K          spread the attacker over K loopback addresses (default 1)
  --receive-buffer B   SO_RCVBUF of the clients that never read (default 4096)
  --settle S           seconds between the attack's end and the last figures (default 3)
  --speed X            replay speed of the generated feed (default 10)
  --memory-ceiling MB  the attack adds no more load once the relay's resident memory
                       passes MB (default 2048), to spare the machine
  --log DIRECTIVES     LIVE_LOG of the relay (default: none)
  --log-file PATH      where the relay's output goes (default abuse-live.log)
)";

template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_seconds(std::string_view text, std::chrono::seconds& out, long most) {
    long n = 0;
    if (!parse_number(text, n) || n < 0 || n > most) {
        return false;
    }
    out = std::chrono::seconds(n);
    return true;
}

// build/<preset>/tools/abuse/abuse -> build/<preset>/services/live/live
std::string default_live() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "live";
    }
    return (self.parent_path().parent_path().parent_path() / "services" / "live" / "live").string();
}

bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The addresses the tool itself gives the relay.
bool is_set_by_the_tool(std::string_view name) {
    return name == "WS_URL" || name == "LIVE_ADDRESS" || name == "METRICS_ADDRESS";
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    options.live = default_live();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            std::cerr << usage;
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            std::cerr << "abuse: " << flag << " needs a value\n" << usage;
            return std::nullopt;
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (flag == "--attack") {
            options.attack = value;
            ok = find_attack(value) != nullptr;
        } else if (flag == "--live") {
            options.live = value;
        } else if (flag == "--label") {
            options.label = value;
        } else if (flag == "--env") {
            const std::size_t equals = value.find('=');
            ok = equals != std::string::npos && valid_name(value.substr(0, equals));
            if (ok && is_set_by_the_tool(value.substr(0, equals))) {
                std::cerr << "abuse: --env cannot set " << value.substr(0, equals)
                          << ": the tool sets it to reach the relay\n";
                return std::nullopt;
            }
            if (ok) {
                options.environment.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            }
        } else if (flag == "--nofile") {
            std::size_t n = 0;
            ok = parse_number(value, n) && n >= 16 && n <= (std::size_t{1} << 20);
            options.nofile = n;
        } else if (flag == "--seconds") {
            ok = parse_seconds(value, options.seconds, 3600) && options.seconds.count() > 0;
        } else if (flag == "--count") {
            std::size_t n = 0;
            ok = parse_number(value, n) && n > 0 && n <= 1'000'000'000;
            options.count = n;
        } else if (flag == "--sources") {
            ok = parse_number(value, options.sources) && options.sources > 0 &&
                 options.sources <= 100;
        } else if (flag == "--receive-buffer") {
            ok = parse_number(value, options.receive_buffer) && options.receive_buffer >= 1024 &&
                 options.receive_buffer <= (1 << 26);
        } else if (flag == "--settle") {
            ok = parse_seconds(value, options.settle, 600);
        } else if (flag == "--speed") {
            ok = parse_number(value, options.speed) && options.speed > 0 && options.speed <= 100;
        } else if (flag == "--memory-ceiling") {
            ok = parse_number(value, options.memory_ceiling) && options.memory_ceiling >= 64;
        } else if (flag == "--log") {
            options.log = value;
        } else if (flag == "--log-file") {
            options.log_file = value;
            ok = !value.empty();
        } else {
            std::cerr << "abuse: unknown option " << flag << "\n" << usage;
            return std::nullopt;
        }
        if (!ok) {
            std::cerr << "abuse: bad value for " << flag << ": " << value << "\n";
            return std::nullopt;
        }
    }
    if (options.attack.empty()) {
        std::cerr << "abuse: --attack is required\n" << usage;
        return std::nullopt;
    }
    return options;
}

}  // namespace abuse
