// Splitting the credentials off a proxy URL, and masking them in texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/proxy.hpp"

namespace {

struct Split {
    const char* name;
    const char* proxy;
    const char* url;  // what libcurl is given as the proxy
    bool has_credentials;
    const char* username;
    const char* password;
};

class SplitProxyCredentials : public testing::TestWithParam<Split> {};

TEST_P(SplitProxyCredentials, UrlWithoutUserinfoAndDecodedCredentials) {
    const Split& row = GetParam();
    client::ProxyCredentials parts = client::split_proxy_credentials(row.proxy);
    EXPECT_EQ(parts.url, row.url);
    EXPECT_EQ(parts.has_credentials, row.has_credentials);
    EXPECT_EQ(parts.username, row.username);
    EXPECT_EQ(parts.password, row.password);
    // No secret is left in the URL libcurl sees.
    for (const std::string& secret : parts.secrets) {
        EXPECT_FALSE(secret.empty());
        EXPECT_EQ(parts.url.find(secret), std::string::npos) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitProxyCredentials,
    testing::Values(
        Split{"user_and_password", "http://user:pw@proxy:3128", "http://proxy:3128", true, "user",
              "pw"},
        Split{"no_credentials", "http://proxy:3128", "http://proxy:3128", false, "", ""},
        Split{"without_scheme", "user:pw@proxy:3128", "proxy:3128", true, "user", "pw"},
        Split{"user_only", "http://user@proxy", "http://proxy", true, "user", ""},
        Split{"password_only", "http://:pw@proxy", "http://proxy", true, "", "pw"},
        Split{"percent_encoded", "http://us%40er:p%3Aw%2F@proxy", "http://proxy", true, "us@er",
              "p:w/"},
        Split{"unencoded_at_and_slash_in_password", "http://user:p@ss/w@proxy:1", "http://proxy:1",
              true, "user", "p@ss/w"},
        Split{"malformed_host", "http://user:secret@[bad", "http://[bad", true, "user", "secret"},
        Split{"socks", "socks5h://uu:pp@proxy:1080", "socks5h://proxy:1080", true, "uu", "pp"},
        Split{"colon_in_what_looks_like_a_scheme", "u:x://y@proxy", "proxy", true, "u", "x://y"},
        Split{"empty", "", "", false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskSecrets, EveryOccurrenceLongestFirst) {
    const client::ProxyCredentials parts =
        client::split_proxy_credentials("http://user:p%40ss@proxy");
    EXPECT_EQ(client::mask_secrets("in 'http://user:p%40ss@proxy', p@ss and p%40ss and user",
                                   parts.secrets),
              "in 'http://********@proxy', ******** and ******** and ********");
    EXPECT_EQ(client::mask_secrets("nothing here", parts.secrets), "nothing here");
    EXPECT_EQ(client::mask_secrets("**", {"*"}), "****************");
}

}  // namespace
