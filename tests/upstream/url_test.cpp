// Reading the value of WS_URL and serialising query strings.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/client.hpp"

namespace {

TEST(EnvUrl, UnsetGivesNothing) {
    // std::nullopt stands for a variable that is not set, as opposed to one set to an empty text,
    // which is a row of the table below.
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

// The rows fail for different reasons: no scheme at all, a scheme starting with a digit, bytes
// that are not UTF-8, a ws or https URL without a host, or a bad port. 65536 is one more than the
// highest port, 65535.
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
    std::optional<boost::urls::url> url = client::env_url(GetParam().value);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(url) << GetParam().value;
    EXPECT_EQ(url->buffer(), GetParam().text);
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

struct Encoding {
    const char* name;
    // A std::string, unlike the other fields, so that the last row can hold a NUL byte; a const
    // char* would end there.
    std::string value;
    const char* encoded;
};

class FormUrlencode : public testing::TestWithParam<Encoding> {};

// The value is encoded under the fixed name k and the whole result is compared, so an empty value
// must still give "k=".
TEST_P(FormUrlencode, EncodesValue) {
    EXPECT_EQ(client::form_urlencode({{"k", GetParam().value}}),
              std::string("k=") + GetParam().encoded);
}

// Letters, digits and the characters * - . _ stay as they are. A space becomes a plus, so a real
// plus has to become %2B or it would read back as a space. Other bytes are encoded one at a time
// with upper case hex digits: c3 a9 gives %C3%A9. The tilde is encoded too, although general
// percent-encoding of URLs leaves it alone.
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

// The parameterised rows above run under the name Cases/FormUrlencode, so this plain test can
// share the suite name. It fixes the order of the pairs, the & between them and the exact
// constants: each plus in the expected text is a space inside connection_data, so changing even
// the spacing there fails this test.
TEST(FormUrlencode, NegotiateQuery) {
    EXPECT_EQ(client::form_urlencode({{"clientProtocol", client::client_protocol},
                                      {"connectionData", client::connection_data}}),
              "clientProtocol=1.5&connectionData=%5B%7B+%22name%22%3A+%22Streaming%22+%7D%5D");
}

}  // namespace
