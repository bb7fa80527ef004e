// What the recorder shows of its progress, and how it shows it on a terminal
// and elsewhere.
#include "record/progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace record {
namespace {

using namespace std::chrono_literals;

// Units step by 1024: 1023 stays in plain bytes without a decimal, and 1536 / 1024 gives 1.5 KiB.
// TiB is the last unit, so 2048 of them are not turned into a larger one.
TEST(Describe, Bytes) {
    EXPECT_EQ(describe_bytes(0), "0 B");
    EXPECT_EQ(describe_bytes(1023), "1023 B");
    EXPECT_EQ(describe_bytes(1024), "1.0 KiB");
    EXPECT_EQ(describe_bytes(1536), "1.5 KiB");
    EXPECT_EQ(describe_bytes(5ULL << 20), "5.0 MiB");
    EXPECT_EQ(describe_bytes(3ULL << 30), "3.0 GiB");
    EXPECT_EQ(describe_bytes(2048ULL << 40), "2048.0 TiB");
}

// Part seconds are cut off, not rounded, so 59999 ms shows 59. Hours do not wrap into days and may
// take three digits.
TEST(Describe, Elapsed) {
    EXPECT_EQ(describe_elapsed(0s), "00:00:00");
    EXPECT_EQ(describe_elapsed(59999ms), "00:00:59");
    EXPECT_EQ(describe_elapsed(1h + 2min + 3s), "01:02:03");
    EXPECT_EQ(describe_elapsed(100h), "100:00:00");
}

// One frame takes the singular, and an empty last field drops its comma as well.
TEST(Describe, Counts) {
    EXPECT_EQ(describe(Counts{1, 10, 61s, "recording"}), "1 frame, 10 B, 00:01:01, recording");
    EXPECT_EQ(describe(Counts{2, 2048, 0s, ""}), "2 frames, 2.0 KiB, 00:00:00");
}

// What a Progress wrote, read back from a pipe.
class Written : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // A single read is enough because the tests write all their output first and it fits in 4096
    // bytes. With nothing written it would block, as the write end is still open.
    std::string read_all() {
        std::string out(4096, '\0');
        const ssize_t n = ::read(fds_[0], out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    int fds_[2] = {-1, -1};
};

// The true passed to the constructor selects terminal behaviour, although the descriptor is a
// pipe. The sequence \r\x1b[K returns to the first column and erases the line. A message therefore
// erases the progress line, takes its place, and is followed by the same counts drawn again.
TEST_F(Written, OnATerminalTheProgressLineIsRewrittenAndStaysBelowMessages) {
    Progress progress(fds_[1], true);
    progress.update(Counts{1, 10, 1s, "recording"}, false);
    progress.line("record: connected to the upstream");
    progress.clear();
    EXPECT_EQ(read_all(),
              "\r\x1b[Krecord: 1 frame, 10 B, 00:00:01, recording"
              "\r\x1b[Krecord: connected to the upstream\n"
              "record: 1 frame, 10 B, 00:00:01, recording"
              "\r\x1b[K");
}

// The second argument of update decides here: the first call passes false and leaves no trace.
// clear writes nothing either, as there is no line to erase.
TEST_F(Written, ElsewhereOnlyPlainLinesWhenAsked) {
    Progress progress(fds_[1], false);
    progress.update(Counts{1, 10, 1s, "recording"}, false);
    progress.line("record: connected to the upstream");
    progress.update(Counts{2, 20, 10s, "recording"}, true);
    progress.clear();
    EXPECT_EQ(read_all(),
              "record: connected to the upstream\n"
              "record: 2 frames, 20 B, 00:00:10, recording\n");
}

}  // namespace
}  // namespace record
