// How the keyframe interval of the shared deflate stream trades bytes on the
// wire against the per-connection zlib stream that it replaces, on the events
// of a generated session:
//
//   sse_compression_bench [seconds]
//
// For each interval K: bytes per event of the shared stream (a reset every K
// events), of the standalone pieces (a reset before every event, what a
// client that joined since the last keyframe receives), and the ratio to one
// continuous zlib stream per connection; and the compression time per event.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/message.hpp"
#include "compression/deflate.hpp"
#include "feed/sse_text.hpp"
#include "replay/generate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double bytes_per_event;
    double microseconds_per_event;
};

Result measure(const std::vector<std::string>& events, std::size_t keyframe_every) {
    live::compression::Deflater deflater;
    std::string out;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (keyframe_every != 0 && i % keyframe_every == 0) {
            deflater.reset();
        }
        out.clear();
        deflater.compress(events[i], out);
        bytes += out.size();
    }
    const double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / events.size();
    return {static_cast<double>(bytes) / events.size(), us};
}

}  // namespace

int main(int argc, char** argv) {
    replay::GenerateOptions options;
    options.seed = 3;
    options.duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 120);
    const replay::Recording recording = replay::generate_session(options);
    std::vector<std::string> events;
    std::size_t text_bytes = 0;
    for (const auto& frame : recording.frames) {
        if (auto message = client::message::parse(frame.text)) {
            events.push_back(live::feed::sse_event(*message));
            text_bytes += events.back().size();
        }
    }
    std::printf("%zu events, %.0f bytes of text per event\n\n", events.size(),
                static_cast<double>(text_bytes) / events.size());
    const Result continuous = measure(events, 0);
    const Result standalone = measure(events, 1);
    std::printf("%-24s %12s %10s %12s\n", "stream", "bytes/event", "ratio", "us/event");
    std::printf("%-24s %12.1f %10.3f %12.2f\n", "per-connection zlib", continuous.bytes_per_event,
                1.0, continuous.microseconds_per_event);
    std::printf("%-24s %12.1f %10.3f %12.2f\n", "standalone (K=1)", standalone.bytes_per_event,
                standalone.bytes_per_event / continuous.bytes_per_event,
                standalone.microseconds_per_event);
    for (std::size_t k : {5, 10, 20, 50, 100, 200, 500}) {
        const Result r = measure(events, k);
        char name[32];
        std::snprintf(name, sizeof name, "shared, K=%zu", k);
        std::printf("%-24s %12.1f %10.3f %12.2f\n", name, r.bytes_per_event,
                    r.bytes_per_event / continuous.bytes_per_event, r.microseconds_per_event);
    }
    return 0;
}
