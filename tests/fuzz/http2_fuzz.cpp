// Any bytes sent to an HTTP/2 connection after the client preface. Besides
// running clean under the sanitizers and ending once the client has left,
// what the server wrote must be whole frames, the first of them its SETTINGS.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/preface.hpp"
#include "http_fuzz_connection.hpp"

namespace {

constexpr std::size_t frame_header_size = 9;
constexpr unsigned char settings_frame = 0x4;

void check_frames(std::string_view out) {
    bool first = true;
    while (!out.empty()) {
        fuzz::check(out.size() >= frame_header_size, "the server wrote part of a frame header");
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
        const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
        if (first) {
            fuzz::check(byte(3) == settings_frame, "the server's first frame is not SETTINGS");
            first = false;
        }
        fuzz::check(out.size() - frame_header_size >= length, "the server wrote part of a frame");
        out.remove_prefix(frame_header_size + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(live::http::http2_preface);
    input.append(reinterpret_cast<const char*>(data), size);
    check_frames(fuzz::serve(input).output);
    return 0;
}
