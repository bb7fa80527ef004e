// Any bytes as LIVE_LOG: every directive that is skipped gets one notice of
// one line, and the filter's decision for any target is a threshold below
// which nothing passes and from which everything does.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "log/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The directives, then (after a NUL) the targets to ask about, one a line.
    const std::string_view directives = input.substr(0, input.find('\0'));
    const std::string_view targets =
        directives.size() < input.size() ? input.substr(directives.size() + 1) : "client::manager";

    const logging::ParsedFilter parsed = logging::Filter::parse(directives);
    std::size_t pieces = 1;
    for (char c : directives) {
        pieces += c == ',' ? 1 : 0;
    }
    fuzz::check(parsed.notices.size() <= pieces, "more notices than directives");
    for (const std::string& notice : parsed.notices) {
        fuzz::check(notice.find_first_of("\r\n") == std::string::npos, "a notice of two lines");
    }

    std::size_t start = 0;
    while (start <= targets.size()) {
        std::size_t end = targets.find('\n', start);
        if (end == std::string_view::npos) {
            end = targets.size();
        }
        const std::string_view target = targets.substr(start, end - start);
        const logging::Threshold threshold = parsed.filter.threshold(target);
        fuzz::check(threshold >= parsed.filter.most_verbose(), "a target below the most verbose");
        for (auto level : {logging::Level::trace, logging::Level::debug, logging::Level::info,
                           logging::Level::warn, logging::Level::error}) {
            const bool expected = static_cast<int>(level) >= static_cast<int>(threshold);
            fuzz::check(parsed.filter.enabled(level, target) == expected,
                        "a level passes against its threshold");
        }
        start = end + 1;
    }
    return 0;
}
