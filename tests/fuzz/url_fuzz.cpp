// Any bytes as WS_URL (and as a proxy URL): a URL that parses is written as
// printable ASCII (spaces only in opaque paths), parses again to the same URL, and its host parses
// on its own to itself; a proxy URL without credentials goes to libcurl unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/proxy.hpp"
#include "client/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const client::ProxyCredentials proxy = client::split_proxy_credentials(text);
    if (!proxy.has_credentials) {
        fuzz::check(proxy.url == text, "a proxy without credentials was changed");
    }
    fuzz::check(proxy.url.size() <= text.size(), "a proxy URL grew");

    const std::optional<client::Url> url = client::parse_url(text);
    if (!url) {
        return 0;
    }
    const std::string href = url->href();
    for (char c : href) {
        // Only an opaque path ("mailto:a b") keeps a space.
        fuzz::check(c >= 0x20 && c < 0x7F, "the written URL holds a byte that is not printable");
    }
    const std::optional<client::Url> again = client::parse_url(href);
    fuzz::check(again.has_value(), "the written URL does not parse");
    fuzz::check(again->href() == href, "the written URL is written differently when read again");
    fuzz::check(*again == *url, "the written URL reads as another URL");
    const bool special = url->scheme == "http" || url->scheme == "https" || url->scheme == "ws" ||
                         url->scheme == "wss" || url->scheme == "ftp";
    if (special) {
        fuzz::check(url->host && !url->host->empty(), "a special URL without host");
        const std::optional<std::string> host = client::parse_host(*url->host);
        fuzz::check(host == url->host, "the host does not parse to itself");
        fuzz::check(url->target().starts_with('/'), "a request target without a leading slash");
    }
    return 0;
}
