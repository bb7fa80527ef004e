// Reading the value of WS_URL and serialising query strings.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/client.hpp"

namespace {

TEST(EnvUrl, UnsetGivesNothing) {
    EXPECT_FALSE(client::env_url(std::nullopt));
}

struct NotAUrl {
    const char* name;
    const char* value;
};

class EnvUrlRejects : public testing::TestWithParam<NotAUrl> {};

TEST_P(EnvUrlRejects, GivesNothing) {
    EXPECT_FALSE(client::env_url(GetParam().value)) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvUrlRejects,
    testing::Values(
        NotAUrl{"empty", ""}, NotAUrl{"blank", "   "}, NotAUrl{"relative_path", "/signalr"},
        NotAUrl{"host_and_path", "example.com/x"}, NotAUrl{"scheme_relative", "//example.com/x"},
        NotAUrl{"word", "signalr"}, NotAUrl{"invalid_utf8", "ws://h\xff/x"},
        NotAUrl{"overlong_utf8", "ws://h/\xc0\xaf"}, NotAUrl{"digit_scheme", "1ws://h/"},
        NotAUrl{"special_without_host", "ws://"}, NotAUrl{"special_empty_host", "https:///"},
        NotAUrl{"port_out_of_range", "ws://h:65536/"}, NotAUrl{"port_not_numeric", "ws://h:port/"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Accepted {
    const char* name;
    const char* value;
    const char* text;  // the URL as it is returned
};

class EnvUrlAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(EnvUrlAccepts, ReturnsTheUrl) {
    std::optional<client::Url> url = client::env_url(GetParam().value);
    ASSERT_TRUE(url) << GetParam().value;
    EXPECT_EQ(url->href(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvUrlAccepts,
    testing::Values(
        Accepted{"ws_with_port_path_query", "ws://127.0.0.1:9000/signalr/connect?a=1&b=%2B",
                 "ws://127.0.0.1:9000/signalr/connect?a=1&b=%2B"},
        Accepted{"wss", "wss://example.com/x", "wss://example.com/x"},
        Accepted{"other_scheme_https", "https://example.com/", "https://example.com/"},
        Accepted{"other_scheme_opaque", "mailto:someone@example.com", "mailto:someone@example.com"},
        Accepted{"custom_scheme", "foo:bar", "foo:bar"},
        Accepted{"surrounding_blanks_dropped", "  ws://h/x \n", "ws://h/x"},
        Accepted{"tab_and_newline_inside_dropped", "ws://h/a\tb\nc", "ws://h/abc"},
        Accepted{"scheme_and_host_lower_cased", "WS://Example.COM/Path", "ws://example.com/Path"},
        Accepted{"empty_path_becomes_slash", "ws://h", "ws://h/"},
        Accepted{"default_port_dropped", "wss://h:443/x", "wss://h/x"},
        Accepted{"other_port_kept", "ws://h:443/x", "ws://h:443/x"},
        Accepted{"backslashes_as_slashes", "ws:\\\\h\\x", "ws://h/x"},
        Accepted{"missing_slashes", "ws:h/x", "ws://h/x"},
        Accepted{"space_encoded", "ws://h/a b?c d", "ws://h/a%20b?c%20d"},
        Accepted{"non_ascii_encoded", "ws://h/\xc3\xa9", "ws://h/%C3%A9"},
        Accepted{"fragment_kept", "ws://h/x#frag", "ws://h/x#frag"},
        Accepted{"ipv6_host", "ws://[::1]:9000/x", "ws://[::1]:9000/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The URL Standard's own parsing examples (those without a base URL), then
// hosts, IPv4 forms and queries that must travel as given.
struct Parsed {
    const char* name;
    const char* input;
    const char* href;  // nullptr: not an absolute URL
};

class ParseUrl : public testing::TestWithParam<Parsed> {};

TEST_P(ParseUrl, GivesTheStandardsSerialisation) {
    std::optional<client::Url> url = client::parse_url(GetParam().input);
    if (GetParam().href == nullptr) {
        EXPECT_FALSE(url) << url->href();
    } else {
        ASSERT_TRUE(url) << GetParam().input;
        EXPECT_EQ(url->href(), GetParam().href);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrl,
    testing::Values(
        // The Standard's examples.
        Parsed{"missing_slashes", "https:example.org", "https://example.org/"},
        Parsed{"extra_slashes", "https://////example.com///", "https://example.com///"},
        Parsed{"dot_segments", "https://example.com/././foo", "https://example.com/foo"},
        Parsed{"opaque_path", "hello:world", "hello:world"},
        Parsed{"windows_drive_letter", "file:///C|/demo", "file:///C:/demo"},
        Parsed{"file_localhost", "file://loc%61lhost/", "file:///"},
        Parsed{"credentials", "https://user:password@example.org/",
               "https://user:password@example.org/"},
        Parsed{"space_in_path", "https://example.org/foo bar", "https://example.org/foo%20bar"},
        Parsed{"dot_dot_above_root", "https://EXAMPLE.com/../x", "https://example.com/x"},
        Parsed{"space_in_host", "https://ex ample.org/", nullptr},
        Parsed{"no_scheme", "example", nullptr},
        Parsed{"port_not_a_number", "https://example.com:demo", nullptr},
        Parsed{"bracketed_name", "http://[www.example.com]/", nullptr},
        Parsed{"empty_segment_kept", "https://example.org//", "https://example.org//"},
        Parsed{"brackets_everywhere", "https://example.com/[]?[]#[]",
               "https://example.com/[]?[]#[]"},
        Parsed{"lone_percent", "https://example/%?%#%", "https://example/%?%#%"},
        Parsed{"percent_25", "https://example/%25?%25#%25", "https://example/%25?%25#%25"},
        // The Standard's host parsing examples, as the host of a ws URL.
        Parsed{"host_upper_case", "ws://EXAMPLE.COM/", "ws://example.com/"},
        Parsed{"host_percent_encoded_dot", "ws://example%2Ecom/", "ws://example.com/"},
        Parsed{"host_idna", "ws://fa\xc3\x9f.ExAmPlE/", "ws://xn--fa-hia.example/"},
        Parsed{"host_zero", "ws://0/", "ws://0.0.0.0/"},
        Parsed{"host_percent_encoded_zero", "ws://%30/", "ws://0.0.0.0/"},
        Parsed{"host_bare_0x", "ws://0x/", "ws://0.0.0.0/"},
        Parsed{"host_hex_number", "ws://0xffffffff/", "ws://255.255.255.255/"},
        Parsed{"host_ipv6_compressed", "ws://[0:0::1]/", "ws://[::1]/"},
        Parsed{"host_ipv6_unclosed", "ws://[0:0::1%5D/", nullptr},
        Parsed{"host_ipv6_percent", "ws://[0:0::%31]/", nullptr},
        Parsed{"host_octal_with_nine", "ws://09/", nullptr},
        Parsed{"host_name_then_number", "ws://example.255/", nullptr},
        Parsed{"host_caret", "ws://example^example/", nullptr},
        // Further hosts.
        Parsed{"host_ipv4_short_hex", "ws://0x7f.1:9000/x", "ws://127.0.0.1:9000/x"},
        Parsed{"host_ipv4_octal", "ws://0177.0.0.01/", "ws://127.0.0.1/"},
        Parsed{"host_ipv4_trailing_dot", "ws://127.0.0.1./", "ws://127.0.0.1/"},
        Parsed{"host_ipv4_too_large", "ws://256.0.0.1/", nullptr},
        Parsed{"host_ipv4_five_parts", "ws://1.2.3.4.5/", nullptr},
        Parsed{"host_idna_umlaut",
               "ws://B\xc3\xbc"
               "cher.example/",
               "ws://xn--bcher-kva.example/"},
        Parsed{"host_fullwidth", "ws://\xef\xbd\x85\xef\xbd\x98.com/", "ws://ex.com/"},
        Parsed{"host_ideographic_full_stop",
               "ws://example\xe3\x80\x82"
               "com/",
               "ws://example.com/"},
        Parsed{"host_punycode_kept", "ws://xn--bcher-kva.example/", "ws://xn--bcher-kva.example/"},
        Parsed{"host_invalid_punycode", "ws://xn--a.example/", nullptr},
        Parsed{"host_ipv6_with_ipv4", "ws://[::ffff:127.0.0.1]/", "ws://[::ffff:7f00:1]/"},
        Parsed{"host_percent_space", "ws://a%20b/", nullptr},
        Parsed{"host_lone_percent", "ws://a%/", nullptr},
        Parsed{"host_less_than", "ws://a<b/", nullptr}, Parsed{"host_pipe", "ws://a|b/", nullptr},
        Parsed{"host_nul_encoded", "ws://a%00b/", nullptr},
        Parsed{"host_empty_after_credentials", "ws://user@/", nullptr},
        Parsed{"opaque_host_keeps_percent", "foo://a%20b/x", "foo://a%20b/x"},
        Parsed{"opaque_host_space", "foo://a b/x", nullptr},
        // Queries and paths of special URLs: only what the Standard encodes is encoded.
        Parsed{"query_kept_byte_for_byte", "ws://h/p?a={b}|c^d[e]\\f`g%h%zz&i=%2B",
               "ws://h/p?a={b}|c^d[e]\\f`g%h%zz&i=%2B"},
        Parsed{"query_encodes_quote_and_angles", "ws://h/?a\"<b>'c", "ws://h/?a%22%3Cb%3E%27c"},
        Parsed{"query_of_other_scheme_keeps_apostrophe", "foo://h/?'", "foo://h/?'"},
        Parsed{"path_encodes_braces", "ws://h/{a}`b", "ws://h/%7Ba%7D%60b"},
        Parsed{"path_dot_segments_encoded", "ws://h/a/%2e%2E/b/./c", "ws://h/b/c"},
        Parsed{"credentials_encoded", "ws://us er:p@ss@h/", "ws://us%20er:p%40ss@h/"},
        Parsed{"port_leading_zeros_default", "ws://h:00080/", "ws://h/"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Encoding {
    const char* name;
    std::string value;
    const char* encoded;
};

class FormUrlencode : public testing::TestWithParam<Encoding> {};

TEST_P(FormUrlencode, EncodesValue) {
    EXPECT_EQ(client::form_urlencode({{"k", GetParam().value}}),
              std::string("k=") + GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormUrlencode,
                         testing::Values(Encoding{"kept", "azAZ09*-._", "azAZ09*-._"},
                                         Encoding{"space_as_plus", "a b", "a+b"},
                                         Encoding{"token_characters", "a+b/c=", "a%2Bb%2Fc%3D"},
                                         Encoding{"tilde_encoded", "~", "%7E"},
                                         Encoding{"upper_case_hex", "\n\x7f", "%0A%7F"},
                                         Encoding{"utf8_bytes", "\xc3\xa9", "%C3%A9"},
                                         Encoding{"empty", "", ""},
                                         Encoding{"nul", std::string(1, '\0'), "%00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormUrlencode, NegotiateQuery) {
    EXPECT_EQ(client::form_urlencode({{"clientProtocol", client::client_protocol},
                                      {"connectionData", client::connection_data}}),
              "clientProtocol=1.5&connectionData=%5B%7B+%22name%22%3A+%22Streaming%22+%7D%5D");
}

}  // namespace
