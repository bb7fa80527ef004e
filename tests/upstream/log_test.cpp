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
#include "log/log.hpp"
#include "replay/server.hpp"

namespace {

// Sends standard output to a file while it lives.
class CapturedStdout {
  public:
    // Works on descriptor 1 itself, so output written through stdio or directly to the descriptor
    // both land in the file.
    CapturedStdout() {
        std::string pattern = "/tmp/upstream-log-XXXXXX";
        // mkstemp replaces the X characters in place, so path_ can be set only after this call.
        int fd = ::mkstemp(pattern.data());
        path_ = pattern;
        // Text buffered before the capture must go out to the real standard output, not into the
        // file.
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

    // Ends the capture first, since restoring flushes the last buffered lines into the file.
    // Output after this call goes to the real standard output.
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
            // Must come before dup2, while descriptor 1 is still the file.
            std::fflush(stdout);
            ::dup2(saved_, 1);
            ::close(saved_);
            // Marks the capture as over, so the destructor does nothing more here after text() has
            // run.
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

// Takes the settings by value so that they live in the coroutine's own frame across its
// suspensions. It reads one message so that the log covers parsing as well as connecting.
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
        bool connected = upstream_test::run(
            connect_and_read_one(upstream_test::settings_for(server.base(), false)));
        // Copied out before the assertions, so their failure messages reach the real standard
        // output.
        log = capture.text();
        logging::set_filter("");
        ASSERT_TRUE(connected);
    }
    // Every line that could show a credential was written.
    for (const char* line : {"negotiation response", "negotiation.token", "connectionToken=",
                             "created request", "parsing message", "subscribed"}) {
        // Without these checks an empty log would pass the search for secrets below.
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
    }
    replay::Received received = server.received();
    // Stops the test here if the count is wrong, before tokens[0] is read.
    ASSERT_EQ(received.tokens.size(), 1u);
    const std::string& token = received.tokens[0];
    const std::string& cookie = received.cookies[0];
    // Keeps the part before the attributes: "a=b; Path=/" gives "a=b". With no semicolon, find
    // returns npos and substr keeps the whole text.
    std::string cookie_value = cookie.substr(0, cookie.find(';'));
    // The token is sought both raw and as it looks in a query string; substr(2) cuts the "k=" that
    // form_urlencode puts in front.
    for (const std::string& secret :
         {token, client::form_urlencode({{"k", token}}).substr(2), cookie_value}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

}  // namespace
