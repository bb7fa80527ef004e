// Any bytes as the answer to the negotiate request: head lines up to the
// first blank line, then the body. Decoding gives UTF-8, the same each time;
// a negotiation read from it has a UTF-8 token and a cookie of visible ASCII
// and tabs only, and its log line is one clean line.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/negotiate_response.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_capture();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    client::NegotiateResponse response;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        end = end == std::string_view::npos ? input.size() : end + 1;
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end);
        response.on_line(line);
        if (line == "\r\n" || line == "\n") {
            break;
        }
    }
    response.body = input;

    const std::string charset = client::charset_of(response.header("content-type"));
    const std::string decoded = client::decode_body(response.body, charset);
    fuzz::check(fuzz::is_utf8(decoded), "a decoded body that is not UTF-8");
    fuzz::check(client::decode_body(response.body, charset) == decoded, "decoding is not stable");

    const client::Result<client::Negotiation> negotiation = client::read_negotiation(response);
    if (negotiation) {
        for (char ch : negotiation.value().cookie) {
            const auto c = static_cast<unsigned char>(ch);
            fuzz::check(c == '\t' || (c >= 32 && c <= 126), "a cookie with an invisible byte");
        }
        fuzz::check(fuzz::is_utf8(negotiation.value().token), "a token that is not UTF-8");
    }
    fuzz::check_log_lines();
    return 0;
}
