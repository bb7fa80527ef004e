// Any bytes sent to an HTTP/2 connection after the client preface. Besides
// running clean under the sanitizers and ending once the client has left,
// what the server wrote must be whole frames, the first of them its SETTINGS.
#include <cstdint>
#include <string>

#include "http/preface.hpp"
#include "http2_frames.hpp"
#include "http_fuzz_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(live::http::http2_preface);
    input.append(reinterpret_cast<const char*>(data), size);
    fuzz::check_frames(fuzz::serve(input).output);
    return 0;
}
