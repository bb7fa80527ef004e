// Any bytes as LIVE_ADDRESS: an address that parses has a port of one to five
// digits no more than 65535, brackets only around an IPv6 literal, and is
// exactly its host and port written back.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/bind.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<live::http::ListenAddress> address = live::http::parse_listen_address(text);
    if (!address) {
        return 0;
    }
    const std::string& port = address->port;
    fuzz::check(!port.empty() && port.size() <= 5, "a port of no digit or more than five");
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    fuzz::check(error == std::errc() && end == port.data() + port.size() && value <= 65535,
                "a port that is no number up to 65535");
    if (address->numeric_host) {
        fuzz::check(address->host.find(':') != std::string::npos, "brackets around no IPv6");
        fuzz::check("[" + address->host + "]:" + port == text, "the bracketed address differs");
    } else {
        fuzz::check(address->host + ":" + port == text, "the address differs");
    }
    return 0;
}
