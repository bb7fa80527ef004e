// The bytes an HTTP/2 connection writes next: copied frame bytes and shared
// payload pieces, in order, whatever the copy buffer does as it grows.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "http/http2/output.hpp"

namespace live::http::http2 {
namespace {

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string written(FrameOutput& out) {
    std::string all;
    for (const boost::asio::const_buffer& buffer : out.buffers()) {
        all.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    return all;
}

TEST(FrameOutput, KeepsTheOrderAndTheSharedBytesAcrossTheCopyBufferGrowing) {
    FrameOutput out;
    auto chunk = std::make_shared<const std::string>("0123456789");
    out.copy(bytes_of("head1"));
    out.share(chunk, 2, 5);
    // Large enough to move the copy buffer after the first copy was placed.
    const std::string large(100000, 'x');
    out.copy(bytes_of(large));
    out.copy(bytes_of("head2"));
    out.share(chunk, 0, 10);
    chunk.reset();  // the output keeps the chunk until it is cleared

    EXPECT_EQ(written(out), "head1" + std::string("23456") + large + "head2" + "0123456789");
    EXPECT_EQ(out.size(), 5 + 5 + large.size() + 5 + 10);
    // Copies that follow each other are one buffer.
    EXPECT_EQ(out.buffers().size(), 4u);
}

TEST(FrameOutput, ClearForgetsEverythingAndTheOutputIsReusable) {
    FrameOutput out;
    out.copy(bytes_of("frame"));
    out.share(std::make_shared<const std::string>("payload"), 0, 7);
    out.clear();
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(out.buffers().empty());
    out.shrink(0);
    out.copy(bytes_of("again"));
    EXPECT_EQ(written(out), "again");
}

}  // namespace
}  // namespace live::http::http2
