// write_all over a loopback socket: bytes arrive whole and in order whether
// the send buffer takes them at once or only in part, blocking socket or not.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "http/write_all.hpp"

namespace live::http::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct Case {
    const char* name;
    std::size_t size;  // of the chunk's data
    bool non_blocking;
};

class WriteAll : public ::testing::TestWithParam<Case> {};

TEST_P(WriteAll, ChunkArrivesWhole) {
    const Case& c = GetParam();
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket reader(io);
    reader.connect(acceptor.local_endpoint());
    tcp::socket writer = acceptor.accept();
    // A small send buffer makes a large chunk go out in several writes.
    writer.set_option(asio::socket_base::send_buffer_size(4096));
    writer.non_blocking(c.non_blocking);

    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    const auto chunk = bhttp::make_chunk(asio::buffer(data));
    std::string expected(asio::buffer_size(chunk), '\0');
    asio::buffer_copy(asio::buffer(expected), chunk);

    auto written = asio::co_spawn(io, write_all(writer, chunk), asio::use_future);
    std::string got(expected.size(), '\0');
    std::thread reading([&] {
        boost::system::error_code ec;
        asio::read(reader, asio::buffer(got), ec);
    });
    io.run();
    reading.join();
    EXPECT_FALSE(written.get());
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteAll,
                         ::testing::Values(Case{"small_non_blocking", 100, true},
                                           Case{"large_non_blocking", 256 << 10, true},
                                           Case{"large_blocking", 256 << 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAllError, ClosedPeerIsReported) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    acceptor.accept().close();
    writer.non_blocking(true);
    std::string data(1 << 20, 'x');
    // The first write may still be taken before the reset comes back.
    boost::system::error_code last;
    for (int i = 0; i < 50 && !last; ++i) {
        auto written = asio::co_spawn(io, write_all(writer, asio::buffer(data)), asio::use_future);
        io.restart();
        io.run();
        last = written.get();
    }
    EXPECT_TRUE(last);
}

}  // namespace
}  // namespace live::http::test
