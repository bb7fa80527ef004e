/*
 * Shows the configuration a start would use and reports what is wrong with it. run_check gathers
 * everything into one SettingsRead: read_settings fills it, check_listen_addresses adds the
 * problems that only resolving the addresses reveals, and the listing, the warnings and the
 * verdict are then printed from it. The order of the first steps matters: the names that .env
 * supplies are collected before the file is loaded, and the descriptor limit is raised before the
 * settings are read, since they depend on it.
 */
#include "check.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "available_cores.hpp"
#include "build_info/build_info.hpp"
#include "descriptor_limit.hpp"
#include "env/dotenv.hpp"
#include "env/lookup.hpp"
#include "http/bind.hpp"
#include "result/result.hpp"
#include "settings.hpp"
#include "text/quote.hpp"

namespace live {

namespace {

namespace fs = std::filesystem;

// The variables that the .env file fills in: those it assigns that the
// environment does not have before it is loaded.
std::set<std::string> filled_by_dotenv(const std::optional<fs::path>& file) {
    std::set<std::string> names;
    if (!file) {
        return names;
    }
    // A file that cannot be opened is not an error here: it reads as empty text.
    std::ifstream in(*file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    for (const env::Assignment& assignment : env::parse_dotenv(content)) {
        // This lookup tells the two sources apart only while .env is not loaded yet; afterwards
        // its variables would be found in the environment as well.
        if (!env::from_process(assignment.name)) {
            names.insert(assignment.name);
        }
    }
    return names;
}

// The first address a start would try to bind, resolved as the start
// resolves it; the start's reason when there is none.
struct Endpoint {
    int family = AF_UNSPEC;
    // In network byte order, 4 bytes for IPv4 and 16 for IPv6; left empty for other families.
    std::string address;  // the address bytes
    // In host byte order; 0 asks the system for a free port.
    std::uint16_t port = 0;
    bool unspecified = false;  // 0.0.0.0 or ::
};

// Frees the whole getaddrinfo list on every way out of first_endpoint; unique_ptr does not call it
// for a null list, which is what a failed lookup leaves.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

result::Result<Endpoint, std::string> first_endpoint(std::string_view text) {
    const std::optional<http::ListenAddress> target = http::parse_listen_address(text);
    if (!target) {
        return result::fail(std::string("invalid socket address"));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number, and a numeric host is parsed without a name lookup, so a
    // malformed literal fails at once instead of being sent to DNS.
    hints.ai_flags = AI_NUMERICSERV | (target->numeric_host ? AI_NUMERICHOST : 0);
    addrinfo* raw = nullptr;
    const int failed = getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &raw);
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    if (failed != 0 || !list) {
        return result::fail(std::string(target->numeric_host ? "invalid socket address"
                                                             : "could not resolve to any address"));
    }
    Endpoint endpoint;
    // Only the head of the list is looked at; further addresses of the same name are ignored.
    endpoint.family = list->ai_family;
    if (list->ai_family == AF_INET && list->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        // Copied into a typed local rather than read through a cast pointer, after the length test
        // has shown that the bytes are there.
        std::memcpy(&in, list->ai_addr, sizeof in);
        endpoint.address.assign(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
        endpoint.port = ntohs(in.sin_port);
        endpoint.unspecified = in.sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (list->ai_family == AF_INET6 && list->ai_addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, list->ai_addr, sizeof in6);
        endpoint.address.assign(reinterpret_cast<const char*>(&in6.sin6_addr),
                                sizeof in6.sin6_addr);
        endpoint.port = ntohs(in6.sin6_port);
        endpoint.unspecified = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    }
    return endpoint;
}

// Two listeners that cannot both bind: the same port (not a free one), the
// same address or a wildcard on either side.
bool overlap(const Endpoint& a, const Endpoint& b) {
    // Port 0 gives each listener a free port of its own, so two of them do not collide even on the
    // same address.
    if (a.port == 0 || a.port != b.port) {
        return false;
    }
    if (a.unspecified || b.unspecified) {
        return a.family == b.family || (a.family == AF_INET6 && a.unspecified) ||
               (b.family == AF_INET6 && b.unspecified);
    }
    return a.family == b.family && a.address == b.address;
}

// What the start finds out when it binds, short of binding: an address that
// does not resolve, and a metrics listener on the service's own address.
void check_listen_addresses(SettingsRead& read) {
    const Settings& settings = read.settings;
    std::optional<Endpoint> service;
    // An address that does not parse adds no problem here and leaves `service` empty, which also
    // skips the overlap test below.
    if (http::parse_listen_address(settings.address)) {
        auto endpoint = first_endpoint(settings.address);
        if (endpoint) {
            service = *endpoint;
        } else {
            read.problems.push_back(
                {"LIVE_ADDRESS", text::quoted(settings.address), std::move(endpoint).error()});
        }
    }
    if (!settings.metrics_address) {
        return;
    }
    const std::string quoted = text::quoted(*settings.metrics_address);
    auto metrics = first_endpoint(*settings.metrics_address);
    if (!metrics) {
        read.problems.push_back(
            {"METRICS_ADDRESS", quoted, "metrics listener on " + quoted + ": " + metrics.error()});
    } else if (service && overlap(*service, *metrics)) {
        // Reached only when both addresses resolved.
        read.problems.push_back({"METRICS_ADDRESS", quoted,
                                 "metrics listener on " + quoted +
                                     ": the service listens there itself (LIVE_ADDRESS): Address "
                                     "already in use"});
    }
}

// The bare word "unset" as a value marks a variable that has none, so it is printed as "NAME
// (unset)" instead of "NAME=unset".
std::string named(const SettingProblem& problem) {
    return problem.value == "unset" ? problem.variable + " (unset)"
                                    : problem.variable + "=" + problem.value;
}

void line(std::FILE* out, std::string_view label, const std::string& value) {
    // The precision passes the label's length, as a string_view need not end in a NUL. Labels are
    // padded to 34 columns; a longer one is printed whole and pushes its value to the right.
    std::fprintf(out, "  %-34.*s %s\n", static_cast<int>(label.size()), label.data(),
                 value.c_str());
}

}  // namespace

int run_check(std::FILE* out, std::FILE* err) {
    std::error_code error;
    const fs::path here = fs::current_path(error);
    // When the current directory cannot be determined, no search is made and the listing reports
    // no .env file.
    const std::optional<fs::path> dotenv = error ? std::nullopt : env::find_dotenv(here);
    // Has to come before load_dotenv, or the set would come out empty for variables the file has
    // just supplied.
    const std::set<std::string> from_dotenv = filled_by_dotenv(dotenv);
    env::load_dotenv();
    const std::uint64_t descriptor_limit = raise_descriptor_limit();
    SettingsRead read = read_settings(env::from_process, descriptor_limit);
    // Adds to read.problems, so these findings count in the total and in the exit status like
    // those of read_settings.
    check_listen_addresses(read);

    std::fprintf(out, "live %s: the configuration a start would use\n",
                 build_info::describe().c_str());
    if (dotenv) {
        std::string filled;
        for (const std::string& name : from_dotenv) {
            // The first name brings the introduction and later ones a comma: two names A and B
            // give ", which sets A, B". With no names the path stands alone.
            filled += (filled.empty() ? ", which sets " : ", ") + name;
        }
        line(out, ".env", text::quoted(dotenv->string()) + filled);
    } else {
        line(out, ".env", "none in " + text::quoted(here.string()) + " or its parents");
    }
    for (const ShownSetting& shown : read.shown) {
        std::string value = shown.value;
        if (!shown.set) {
            value += " (default)";
        } else if (from_dotenv.contains(shown.variable)) {
            value += " (from .env)";
        }
        line(out, shown.variable, value);
    }
    line(out, "worker loops",
         std::to_string(available_cores()) + " (one per core this process may use)");

    // The listing first, then what is wrong with it, also where both
    // streams go to one reader (a terminal, the journal).
    std::fflush(out);
    // Warnings are only printed; they do not change the exit status.
    for (const SettingProblem& warning : read.warnings) {
        std::fprintf(err, "warning: %s: %s\n", named(warning).c_str(), warning.reason.c_str());
    }
    for (const SettingProblem& problem : read.problems) {
        std::fprintf(err, "error: %s: %s\n", named(problem).c_str(), problem.reason.c_str());
    }
    if (read.problems.empty()) {
        std::fprintf(out, "live --check: the configuration is valid\n");
        return 0;
    }
    const std::size_t count = read.problems.size();
    // start_failure() chooses the wording alone: the result is 1 whether the start would fail or
    // go ahead with a broken setting.
    std::fprintf(err, "live --check: %zu problem%s: %s\n", count, count == 1 ? "" : "s",
                 read.start_failure() != nullptr ? "live would not start"
                                                 : "live would start, but not work");
    return 1;
}

}  // namespace live
