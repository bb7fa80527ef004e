// What one upstream message costs in memory at the default limit of values:
// messages of exactly data::default_max_values JSON values, in the shapes
// that cost the most per byte of text, parsed as the relay parses them
// (client::message::parse) and kept as it keeps them (a shared immutable
// message), next to nlohmann::json parsing and keeping the same text.
//
// Each measurement runs in a child process of its own. The text is built
// first; then the child's peak resident size is reset, the text parsed and the
// result kept, and the child reports what it holds now and what it held at
// most, over the text's size:
//
//   build/release/bench/data/message_memory
//
// A message of one value more is refused: the last row shows what reading it
// up to the limit costs before it is dropped.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/message.hpp"
#include "data/json.hpp"

namespace {

// The values of the frame around the payload: the frame object, "M", its
// element, "A", the topic and the payload's own container.
constexpr std::size_t framing_values = 6;

struct Shape {
    const char* name;
    const char* item;             // one item of the payload array
    std::size_t values_per_item;  // the values it holds
};

// Per byte of text, the cheapest values: a one-digit number, an empty
// container, a one-element array (its own allocation), an object of one
// member with an empty key.
const Shape shapes[] = {
    {"numbers", "0", 1},
    {"empty arrays", "[]", 1},
    {"empty objects", "{}", 1},
    {"one-number arrays", "[0]", 2},
    {"one-member objects", "{\"\":0}", 2},
};

// {"M":[{"A":["T",[item,item,...]]}]} holding `values` values (or a few
// fewer, when the items do not divide the rest).
std::string frame_of(const Shape& shape, std::size_t values) {
    const std::size_t items = (values - framing_values) / shape.values_per_item;
    std::string text = R"({"M":[{"A":["T",[)";
    const std::string item = shape.item;
    text.reserve(text.size() + items * (item.size() + 1) + 8);
    for (std::size_t i = 0; i < items; ++i) {
        if (i != 0) {
            text += ',';
        }
        text += item;
    }
    return text + "]]}]}";
}

// A figure of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":")) {
            return std::stoull(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    std::size_t bytes = 0;   // of the text
    std::size_t before = 0;  // resident, text built
    std::size_t held = 0;    // resident, result kept
    std::size_t peak = 0;    // resident at most while parsing
    bool parsed = false;
};

// Runs parse in a child process on the text that make() builds there.
Figures measure(const std::function<std::string()>& make,
                const std::function<bool(const std::string&)>& parse) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        Figures figures;
        const std::string text = make();
        figures.bytes = text.size();
        figures.before = status_bytes("VmRSS");
        reset_peak();
        figures.parsed = parse(text);
        figures.held = status_bytes("VmRSS");
        figures.peak = status_bytes("VmHWM");
        [[maybe_unused]] const ssize_t written = ::write(pipe_ends[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    Figures figures;
    const ssize_t got = ::read(pipe_ends[0], &figures, sizeof figures);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof figures)) {
        std::fprintf(stderr, "a measurement failed\n");
        std::exit(1);
    }
    return figures;
}

// Kept until the child ends, as the relay keeps a message in its ring.
client::MessagePtr kept_message;
std::optional<nlohmann::json> kept_document;

bool parse_as_relay(const std::string& text) {
    std::optional<client::Message> message = client::message::parse(text);
    if (!message) {
        return false;
    }
    kept_message = std::make_shared<const client::Message>(std::move(*message));
    return true;
}

bool parse_with_nlohmann(const std::string& text) {
    kept_document = nlohmann::json::parse(text);
    return true;
}

double per_byte(std::size_t figure, std::size_t base, std::size_t bytes) {
    return figure > base ? static_cast<double>(figure - base) / static_cast<double>(bytes) : 0.0;
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void report(const char* shape, const char* parser, const Figures& f) {
    std::printf("%-20s %-9s %8.2f %6s %9.1f %9.1f %8.1f %8.1f\n", shape, parser, mib(f.bytes),
                f.parsed ? "kept" : "refused", mib(f.held > f.before ? f.held - f.before : 0),
                mib(f.peak > f.before ? f.peak - f.before : 0), per_byte(f.held, f.before, f.bytes),
                per_byte(f.peak, f.before, f.bytes));
}

}  // namespace

int main() {
    constexpr std::size_t limit = data::default_max_values;
    std::printf("messages of %zu values; memory over the text's size, per process\n", limit);
    std::printf("%-20s %-9s %8s %6s %9s %9s %8s %8s\n", "shape", "parser", "text MiB", "",
                "held MiB", "peak MiB", "held/B", "peak/B");
    double worst_held = 0;
    double worst_peak = 0;
    for (const Shape& shape : shapes) {
        const auto make = [&shape] { return frame_of(shape, limit); };
        const Figures ours = measure(make, parse_as_relay);
        const Figures peer = measure(make, parse_with_nlohmann);
        report(shape.name, "relay", ours);
        report(shape.name, "nlohmann", peer);
        const double held = per_byte(ours.held, ours.before, ours.bytes);
        const double peak = per_byte(ours.peak, ours.before, ours.bytes);
        worst_held = std::max(worst_held, held);
        worst_peak = std::max(worst_peak, peak);
        std::printf("%-20s relay over nlohmann: held %.2f, peak %.2f\n", "",
                    held / per_byte(peer.held, peer.before, peer.bytes),
                    peak / per_byte(peer.peak, peer.before, peer.bytes));
    }
    const Figures refused = measure([] { return frame_of(shapes[0], limit + 1); }, parse_as_relay);
    report("numbers, limit + 1", "relay", refused);
    std::printf("worst at the limit: %.1f bytes held and %.1f bytes at the peak per byte of text\n",
                worst_held, worst_peak);
    return 0;
}
