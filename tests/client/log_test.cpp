// No log line, at any level, shows the connection token or the cookie.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "replay/server.hpp"

namespace {

// Sends standard output to a file while it lives.
class CapturedStdout {
  public:
    CapturedStdout() {
        std::string pattern = "/tmp/upstream-log-XXXXXX";
        int fd = ::mkstemp(pattern.data());
        path_ = pattern;
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~CapturedStdout() {
        restore();
        std::remove(path_.c_str());
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::string text() {
        restore();
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, 1);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

boost::asio::awaitable<bool> connect_and_read_one(client::UpstreamSettings settings) {
    client::Result<client::Connection> connection = co_await client::init(settings);
    if (!connection) {
        co_return false;
    }
    client::MessageStream stream = client::parse_stream(std::move(connection).value());
    co_await stream.next();
    co_return true;
}

TEST(Logging, CredentialsNeverAppear) {
    replay::Options options;
    options.recording.frames = {replay::Frame{std::chrono::milliseconds(0), "{\"M\":[]}"}};
    replay::Server server(std::move(options));
    std::string log;
    {
        CapturedStdout capture;
        logging::init("trace", true);  // as the entry does with LIVE_LOG=trace
        bool connected =
            client_test::run(connect_and_read_one(client_test::settings_for(server.base(), false)));
        log = capture.text();
        logging::set_filter("");
        ASSERT_TRUE(connected);
    }
    // Every line that could show a credential was written.
    for (const char* line : {"negotiation response", "negotiation.token", "connectionToken=",
                             "created request", "parsing message", "subscribed"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
    }
    replay::Received received = server.received();
    ASSERT_EQ(received.tokens.size(), 1u);
    const std::string& token = received.tokens[0];
    const std::string& cookie = received.cookies[0];
    std::string cookie_value = cookie.substr(0, cookie.find(';'));
    for (const std::string& secret :
         {token, client::form_urlencode({{"k", token}}).substr(2), cookie_value}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

// User information in WS_URL is masked in the request's log line and never
// sent in the Host header.
TEST(Logging, WsUrlUserinfoMasked) {
    replay::Options options;
    options.check_credentials = false;
    options.recording.frames = {replay::Frame{std::chrono::milliseconds(0), "{\"M\":[]}"}};
    replay::Server server(std::move(options));
    client::UpstreamSettings settings = client_test::settings_for("127.0.0.1:1/nowhere", false);
    settings.ws_url = client_test::fixed_ws_url(
        "ws://wsuser:wspass@127.0.0.1:" + std::to_string(server.port()) + "/signalr/connect");
    std::vector<logging::Capture::Line> lines;
    {
        logging::Capture capture("trace");
        ASSERT_TRUE(client_test::run(connect_and_read_one(settings)));
        lines = capture.lines();
    }
    bool logged_request = false;
    for (const logging::Capture::Line& line : lines) {
        EXPECT_EQ(line.text.find("wsuser"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("wspass"), std::string::npos) << line.text;
        if (line.message == "created request") {
            logged_request = true;
            EXPECT_NE(line.text.find("ws://********@127.0.0.1:"), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(logged_request);
    const replay::Received received = server.received();
    ASSERT_EQ(received.upgrade_heads.size(), 1u);
    EXPECT_EQ(received.upgrade_heads[0].find("wsuser"), std::string::npos);
}

// Proxy credentials travel to the proxy through libcurl's own options and never
// show in a log line, whether the proxy URL parses, the proxy cannot be
// reached, or the negotiation through it works and a later step fails.
TEST(Logging, ProxyCredentialsNeverAppear) {
    replay::Server proxy(replay::Options{});
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    std::string gone_address;
    {
        replay::Server gone(replay::Options{});
        gone_address = "127.0.0.1:" + std::to_string(gone.port());
    }
    struct Row {
        const char* name;
        std::string proxy;
        bool reaches_proxy;
    };
    const Row rows[] = {
        {"malformed", "http://proxyuser:s3cr3t-pw@[bad", false},
        {"malformed_ipv6", "http://proxyuser:s3cr3t-pw@[::1:3128", false},
        {"unreachable", "http://proxyuser:s3cr3t-pw@" + gone_address, false},
        {"slash_in_password", "http://proxyuser:s3cr3t/pw@" + gone_address, false},
        {"without_scheme", "proxyuser:s3cr3t-pw@" + gone_address, false},
        {"percent_encoded", "http://proxy%75ser:s3cr3t%2Dpw@" + proxy_address, true},
        {"well_formed", "http://proxyuser:s3cr3t-pw@" + proxy_address, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing listens at the upstream: the attempt fails at the WebSocket
        // connect after negotiating through the proxy, or at the negotiation.
        client::UpstreamSettings settings =
            client_test::settings_for(gone_address + "/signalr", false);
        settings.proxies.all = row.proxy;
        const std::size_t heads_before = proxy.received().negotiate_heads.size();
        std::vector<logging::Capture::Line> lines;
        {
            logging::Capture capture("trace");
            client_test::supervise(settings, 2);
            lines = capture.lines();
        }
        std::size_t errors = 0;
        for (const logging::Capture::Line& line : lines) {
            errors += line.level == logging::Level::error ? 1 : 0;
            for (const char* secret : {"s3cr3t", "proxyuser", "proxy%75ser", "%2Dpw"}) {
                EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
            }
        }
        EXPECT_GE(errors, 2u);
        const replay::Received received = proxy.received();
        if (row.reaches_proxy) {
            ASSERT_GT(received.negotiate_heads.size(), heads_before);
            const std::string& head = received.negotiate_heads.back();
            EXPECT_EQ(head.rfind("GET http://" + gone_address + "/signalr/negotiate?", 0), 0u);
            // Basic base64("proxyuser:s3cr3t-pw")
            EXPECT_NE(head.find("Proxy-Authorization: Basic cHJveHl1c2VyOnMzY3IzdC1wdw==\r\n"),
                      std::string::npos)
                << head;
            bool negotiated = false;
            for (const logging::Capture::Line& line : lines) {
                negotiated = negotiated || line.message == "negotiation response";
            }
            EXPECT_TRUE(negotiated);
        } else {
            EXPECT_EQ(received.negotiate_heads.size(), heads_before);
        }
    }
}

}  // namespace
