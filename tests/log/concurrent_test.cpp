// Several threads log at once: every line comes out whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.hpp"
#include "log/log.hpp"

namespace {

constexpr int writer_count = 4;
constexpr int lines_per_writer = 200;

// A payload long enough (beyond the pipe's atomic write size) that two
// unserialised writes would visibly mix.
std::string payload(int writer) {
    return std::string(6000, static_cast<char>('a' + writer));
}

void log_lines(int writer) {
    const std::string value = payload(writer);
    for (int i = 0; i < lines_per_writer; ++i) {
        LIVE_LOG_INFO("client::consumers", "line", logging::integer("writer", writer),
                      logging::integer("i", i), logging::raw("payload", value));
    }
}

// Checks that out is exactly writer_count * lines_per_writer whole lines, each
// carrying one writer's payload, and every writer's lines in order.
void expect_whole_lines(const std::string& out) {
    std::array<int, writer_count> next{};
    std::size_t from = 0;
    int count = 0;
    while (from < out.size()) {
        const std::size_t end = out.find('\n', from);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const std::string line = out.substr(from, end - from);
        from = end + 1;
        const std::size_t writer_at = line.find(" writer=");
        ASSERT_NE(writer_at, std::string::npos) << line.substr(0, 200);
        const int writer = line[writer_at + 8] - '0';
        ASSERT_TRUE(writer >= 0 && writer < writer_count) << line.substr(0, 200);
        const std::string expected_tail =
            " INFO client::consumers: line writer=" + std::to_string(writer) +
            " i=" + std::to_string(next[writer]) + " payload=" + payload(writer);
        ASSERT_TRUE(line.ends_with(expected_tail)) << line.substr(0, 200);
        ++next[writer];
        ++count;
    }
    EXPECT_EQ(count, writer_count * lines_per_writer);
}

void run_writers() {
    std::vector<std::thread> writers;
    for (int w = 0; w < writer_count; ++w) {
        writers.emplace_back(log_lines, w);
    }
    for (auto& writer : writers) {
        writer.join();
    }
}

TEST(ConcurrentLogging, LinesToStandardOutputNeverInterleave) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_GE(::dup2(pipe_fds[1], STDOUT_FILENO), 0);
    ::close(pipe_fds[1]);

    std::string out;
    std::thread reader([&] {
        std::array<char, 65536> buffer;
        while (true) {
            const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            out.append(buffer.data(), static_cast<std::size_t>(n));
        }
    });

    logging::set_filter("info");
    logging::set_colour(false);
    run_writers();
    logging::set_filter("");

    ::dup2(saved_stdout, STDOUT_FILENO);  // closes the last write end: the reader sees EOF
    ::close(saved_stdout);
    reader.join();
    ::close(pipe_fds[0]);
    expect_whole_lines(out);
}

TEST(ConcurrentLogging, SinkCallsAreSerialised) {
    logging::set_filter("info");
    logging::set_colour(false);
    // The sink appends byte by byte without a lock of its own: calls that
    // overlapped would mix lines (and race, which the thread sanitizer reports).
    std::string out;
    const logging::Sink previous = logging::set_sink([&out](const logging::Record& record) {
        for (const char c : record.line) {
            out += c;
        }
        out += '\n';
    });
    run_writers();
    logging::set_sink(previous);
    logging::set_filter("");
    expect_whole_lines(out);
}

TEST(ConcurrentLogging, CaptureWhileFilterChanges) {
    logging::Capture capture("info");
    std::thread switcher([] {
        for (int i = 0; i < 200; ++i) {
            logging::set_filter(i % 2 == 0 ? "client=info" : "info");
        }
    });
    run_writers();
    switcher.join();
    // Both filters let every line through, so a swap never loses one.
    EXPECT_EQ(capture.lines().size(), std::size_t{writer_count * lines_per_writer});
}

}  // namespace
