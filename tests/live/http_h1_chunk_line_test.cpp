// The chunk-size line written before every chunk of a streamed HTTP/1.1 body:
// lowercase hex digits without leading zeros, then CRLF.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <limits>
#include <string>

#include "http/http1/chunk_bytes.hpp"

namespace live::http::test {
namespace {

TEST(ChunkSizeLine, IsTheSizeInHexThenCrlf) {
    const struct {
        std::size_t size;
        const char* line;
    } cases[] = {
        {0, "0\r\n"},          {1, "1\r\n"},
        {15, "f\r\n"},         {16, "10\r\n"},
        {255, "ff\r\n"},       {1376, "560\r\n"},
        {512089, "7d059\r\n"}, {std::numeric_limits<std::size_t>::max(), "ffffffffffffffff\r\n"},
    };
    for (const auto& c : cases) {
        std::array<char, 20> line{};
        const std::size_t length = http1::chunk_size_line(c.size, line);
        EXPECT_EQ(std::string(line.data(), length), c.line) << c.size;
    }
}

}  // namespace
}  // namespace live::http::test
