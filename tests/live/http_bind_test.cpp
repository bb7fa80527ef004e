// Binding the listening socket from LIVE_ADDRESS-style text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/bind.hpp"

namespace live::http {
namespace {

TEST(BindListener, RejectsAddressesItCannotUse) {
    // A label longer than 63 bytes cannot be put into a DNS query, so the
    // lookup fails on this machine without sending anything.
    const std::string unresolvable = std::string(70, 'a') + ".test:4000";
    struct Case {
        std::string address;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "invalid socket address"},
        {"127.0.0.1", "invalid socket address"},
        {"localhost", "invalid socket address"},
        {"[::1]", "invalid socket address"},
        {"[::1:4000", "invalid socket address"},
        {"[127.0.0.1]:4000", "invalid socket address"},
        {"[not-an-address]:4000", "invalid socket address"},
        {"127.0.0.1:", "invalid socket address"},
        {"127.0.0.1:http", "invalid socket address"},
        {"127.0.0.1:65536", "invalid socket address"},
        {"127.0.0.1:-1", "invalid socket address"},
        {unresolvable, "could not resolve to any address"},
    };
    boost::asio::io_context io;
    for (const Case& c : cases) {
        BindResult result = bind_listener(io.get_executor(), c.address);
        ASSERT_FALSE(result) << c.address;
        EXPECT_EQ(result.error(), c.error) << c.address;
    }
}

TEST(BindListener, BindsLiteralsAndNamesOnLoopback) {
    boost::asio::io_context io;
    for (const char* address : {"127.0.0.1:0", "localhost:0"}) {
        BindResult result = bind_listener(io.get_executor(), address);
        ASSERT_TRUE(result) << address << ": " << result.error();
        EXPECT_TRUE(result->local_endpoint().address().is_loopback()) << address;
        EXPECT_NE(result->local_endpoint().port(), 0) << address;
    }
    BindResult v6 = bind_listener(io.get_executor(), "[::1]:0");
    if (v6) {
        EXPECT_TRUE(v6->local_endpoint().address().is_v6());
    } else {
        // Only a machine without IPv6 on loopback may refuse, and then with
        // the system's reason, not a parse error.
        EXPECT_NE(v6.error(), "invalid socket address");
    }
}

TEST(BindListener, SecondListenerOnTheSameAddressGetsTheSystemsReason) {
    boost::asio::io_context io;
    BindResult first = bind_listener(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(first) << first.error();
    std::string address = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
    BindResult second = bind_listener(io.get_executor(), address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Address already in use");
}

}  // namespace
}  // namespace live::http
