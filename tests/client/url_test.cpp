// Reading the value of WS_URL and serialising query strings.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/client.hpp"

namespace {

TEST(EnvUrl, UnsetGivesNothing) {
    EXPECT_FALSE(client::env_url(std::nullopt));
}

// A URL as text and what it reads as: href() of the result, nullptr when it
// is refused.
struct UrlCase {
    const char* name;
    const char* input;
    const char* href;
};

// Names each case of a table after its `name`.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

void expect_reads_as(const std::optional<client::Url>& url, const UrlCase& c) {
    if (c.href == nullptr) {
        EXPECT_FALSE(url) << url->href();
    } else {
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href);
    }
}

// Every case is read by parse_url and, as the value of WS_URL, by env_url:
// the URL Standard's own parsing examples (those without a base URL), hosts,
// IPv4 forms and queries that must travel as given, and what WS_URL may hold.
class ReadUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ReadUrl, GivesTheStandardsSerialisation) {
    expect_reads_as(client::parse_url(GetParam().input), GetParam());
    expect_reads_as(client::env_url(GetParam().input), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadUrl,
    testing::Values(
        // The Standard's examples.
        UrlCase{"missing_slashes", "https:example.org", "https://example.org/"},
        UrlCase{"extra_slashes", "https://////example.com///", "https://example.com///"},
        UrlCase{"dot_segments", "https://example.com/././foo", "https://example.com/foo"},
        UrlCase{"opaque_path", "hello:world", "hello:world"},
        UrlCase{"windows_drive_letter", "file:///C|/demo", "file:///C:/demo"},
        UrlCase{"file_localhost", "file://loc%61lhost/", "file:///"},
        UrlCase{"credentials", "https://user:password@example.org/",
                "https://user:password@example.org/"},
        UrlCase{"space_in_path", "https://example.org/foo bar", "https://example.org/foo%20bar"},
        UrlCase{"dot_dot_above_root", "https://EXAMPLE.com/../x", "https://example.com/x"},
        UrlCase{"space_in_host", "https://ex ample.org/", nullptr},
        UrlCase{"no_scheme", "example", nullptr},
        UrlCase{"port_not_a_number", "https://example.com:demo", nullptr},
        UrlCase{"bracketed_name", "http://[www.example.com]/", nullptr},
        UrlCase{"empty_segment_kept", "https://example.org//", "https://example.org//"},
        UrlCase{"brackets_everywhere", "https://example.com/[]?[]#[]",
                "https://example.com/[]?[]#[]"},
        UrlCase{"lone_percent", "https://example/%?%#%", "https://example/%?%#%"},
        UrlCase{"percent_25", "https://example/%25?%25#%25", "https://example/%25?%25#%25"},
        // The Standard's host parsing examples, as the host of a ws URL.
        UrlCase{"host_upper_case", "ws://EXAMPLE.COM/", "ws://example.com/"},
        UrlCase{"host_percent_encoded_dot", "ws://example%2Ecom/", "ws://example.com/"},
        UrlCase{"host_idna", "ws://fa\xc3\x9f.ExAmPlE/", "ws://xn--fa-hia.example/"},
        UrlCase{"host_zero", "ws://0/", "ws://0.0.0.0/"},
        UrlCase{"host_percent_encoded_zero", "ws://%30/", "ws://0.0.0.0/"},
        UrlCase{"host_bare_0x", "ws://0x/", "ws://0.0.0.0/"},
        UrlCase{"host_hex_number", "ws://0xffffffff/", "ws://255.255.255.255/"},
        UrlCase{"host_ipv6_compressed", "ws://[0:0::1]/", "ws://[::1]/"},
        UrlCase{"host_ipv6_unclosed", "ws://[0:0::1%5D/", nullptr},
        UrlCase{"host_ipv6_percent", "ws://[0:0::%31]/", nullptr},
        UrlCase{"host_octal_with_nine", "ws://09/", nullptr},
        UrlCase{"host_name_then_number", "ws://example.255/", nullptr},
        UrlCase{"host_caret", "ws://example^example/", nullptr},
        // Further hosts.
        UrlCase{"host_ipv4_short_hex", "ws://0x7f.1:9000/x", "ws://127.0.0.1:9000/x"},
        UrlCase{"host_ipv4_octal", "ws://0177.0.0.01/", "ws://127.0.0.1/"},
        UrlCase{"host_ipv4_trailing_dot", "ws://127.0.0.1./", "ws://127.0.0.1/"},
        UrlCase{"host_ipv4_too_large", "ws://256.0.0.1/", nullptr},
        UrlCase{"host_ipv4_five_parts", "ws://1.2.3.4.5/", nullptr},
        UrlCase{"host_idna_umlaut",
                "ws://B\xc3\xbc"
                "cher.example/",
                "ws://xn--bcher-kva.example/"},
        UrlCase{"host_fullwidth", "ws://\xef\xbd\x85\xef\xbd\x98.com/", "ws://ex.com/"},
        UrlCase{"host_ideographic_full_stop",
                "ws://example\xe3\x80\x82"
                "com/",
                "ws://example.com/"},
        UrlCase{"host_punycode_kept", "ws://xn--bcher-kva.example/", "ws://xn--bcher-kva.example/"},
        UrlCase{"host_invalid_punycode", "ws://xn--a.example/", nullptr},
        UrlCase{"host_ipv6_with_ipv4", "ws://[::ffff:127.0.0.1]/", "ws://[::ffff:7f00:1]/"},
        UrlCase{"host_percent_space", "ws://a%20b/", nullptr},
        UrlCase{"host_lone_percent", "ws://a%/", nullptr},
        UrlCase{"host_less_than", "ws://a<b/", nullptr}, UrlCase{"host_pipe", "ws://a|b/", nullptr},
        UrlCase{"host_nul_encoded", "ws://a%00b/", nullptr},
        UrlCase{"host_empty_after_credentials", "ws://user@/", nullptr},
        UrlCase{"opaque_host_keeps_percent", "foo://a%20b/x", "foo://a%20b/x"},
        UrlCase{"opaque_host_space", "foo://a b/x", nullptr},
        // Queries and paths of special URLs: only what the Standard encodes is encoded.
        UrlCase{"query_kept_byte_for_byte", "ws://h/p?a={b}|c^d[e]\\f`g%h%zz&i=%2B",
                "ws://h/p?a={b}|c^d[e]\\f`g%h%zz&i=%2B"},
        UrlCase{"query_encodes_quote_and_angles", "ws://h/?a\"<b>'c", "ws://h/?a%22%3Cb%3E%27c"},
        UrlCase{"query_of_other_scheme_keeps_apostrophe", "foo://h/?'", "foo://h/?'"},
        UrlCase{"path_encodes_braces", "ws://h/{a}`b", "ws://h/%7Ba%7D%60b"},
        UrlCase{"path_dot_segments_encoded", "ws://h/a/%2e%2E/b/./c", "ws://h/b/c"},
        UrlCase{"credentials_encoded", "ws://us er:p@ss@h/", "ws://us%20er:p%40ss@h/"},
        UrlCase{"port_leading_zeros_default", "ws://h:00080/", "ws://h/"},
        // As WS_URL: accepted, and returned as href() gives it.
        UrlCase{"ws_with_port_path_query", "ws://127.0.0.1:9000/signalr/connect?a=1&b=%2B",
                "ws://127.0.0.1:9000/signalr/connect?a=1&b=%2B"},
        UrlCase{"wss", "wss://example.com/x", "wss://example.com/x"},
        UrlCase{"other_scheme_https", "https://example.com/", "https://example.com/"},
        UrlCase{"other_scheme_opaque", "mailto:someone@example.com", "mailto:someone@example.com"},
        UrlCase{"custom_scheme", "foo:bar", "foo:bar"},
        UrlCase{"surrounding_blanks_dropped", "  ws://h/x \n", "ws://h/x"},
        UrlCase{"tab_and_newline_inside_dropped", "ws://h/a\tb\nc", "ws://h/abc"},
        UrlCase{"scheme_and_host_lower_cased", "WS://Example.COM/Path", "ws://example.com/Path"},
        UrlCase{"empty_path_becomes_slash", "ws://h", "ws://h/"},
        UrlCase{"default_port_dropped", "wss://h:443/x", "wss://h/x"},
        UrlCase{"other_port_kept", "ws://h:443/x", "ws://h:443/x"},
        UrlCase{"backslashes_as_slashes", "ws:\\\\h\\x", "ws://h/x"},
        UrlCase{"ws_missing_slashes", "ws:h/x", "ws://h/x"},
        UrlCase{"space_encoded", "ws://h/a b?c d", "ws://h/a%20b?c%20d"},
        UrlCase{"non_ascii_encoded", "ws://h/\xc3\xa9", "ws://h/%C3%A9"},
        UrlCase{"fragment_kept", "ws://h/x#frag", "ws://h/x#frag"},
        UrlCase{"ipv6_host", "ws://[::1]:9000/x", "ws://[::1]:9000/x"}),
    case_name<UrlCase>);

// Text that is no absolute URL, or not one the WS_URL setting can hold:
// parse_url and env_url both give nothing.
struct NotAUrl {
    const char* name;
    const char* input;
};

class RefuseUrl : public testing::TestWithParam<NotAUrl> {};

TEST_P(RefuseUrl, GivesNothing) {
    EXPECT_FALSE(client::parse_url(GetParam().input)) << GetParam().input;
    EXPECT_FALSE(client::env_url(GetParam().input)) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefuseUrl,
    testing::Values(
        NotAUrl{"empty", ""}, NotAUrl{"blank", "   "}, NotAUrl{"relative_path", "/signalr"},
        NotAUrl{"host_and_path", "example.com/x"}, NotAUrl{"scheme_relative", "//example.com/x"},
        NotAUrl{"word", "signalr"}, NotAUrl{"invalid_utf8", "ws://h\xff/x"},
        NotAUrl{"overlong_utf8", "ws://h/\xc0\xaf"}, NotAUrl{"digit_scheme", "1ws://h/"},
        NotAUrl{"special_without_host", "ws://"}, NotAUrl{"special_empty_host", "https:///"},
        NotAUrl{"port_out_of_range", "ws://h:65536/"}, NotAUrl{"port_not_numeric", "ws://h:port/"}),
    case_name<NotAUrl>);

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
                         case_name<Encoding>);

TEST(FormUrlencode, NegotiateQuery) {
    EXPECT_EQ(client::form_urlencode({{"clientProtocol", client::client_protocol},
                                      {"connectionData", client::connection_data}}),
              "clientProtocol=1.5&connectionData=%5B%7B+%22name%22%3A+%22Streaming%22+%7D%5D");
}

}  // namespace
