#include "watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/core.h>

namespace abuse {

namespace {

constexpr auto poll_period = std::chrono::milliseconds(50);

// Reads what is there; true once the peer has closed or reset.
bool drain(int fd, std::string& received) {
    std::array<char, 65536> buffer{};
    for (int i = 0; i < 64; ++i) {  // at most 4 MB a turn, so that others get theirs
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace

void watch(std::vector<Watched>& connections, Reading reading, Clock::time_point start,
           Clock::time_point until, const std::function<bool()>& go_on) {
    const short events = reading == Reading::read ? short(POLLIN | POLLRDHUP) : short(POLLRDHUP);
    std::vector<pollfd> fds;
    std::vector<Watched*> owners;
    while (Clock::now() < until && go_on()) {
        fds.clear();
        owners.clear();
        for (Watched& c : connections) {
            if (c.socket && !c.closed_after) {
                fds.push_back({c.socket->fd(), events, 0});
                owners.push_back(&c);
            }
        }
        if (fds.empty()) {
            return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::clamp(left, std::chrono::milliseconds(1),
                                                             std::chrono::milliseconds(poll_period))
                                                      .count()));
        if (ready <= 0) {
            continue;
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (revents == 0) {
                continue;
            }
            bool closed = (revents & (POLLERR | POLLHUP)) != 0;
            if (reading == Reading::read) {
                closed = drain(fds[i].fd, owners[i]->received) || closed;
            } else {
                closed = closed || (revents & POLLRDHUP) != 0;
            }
            if (closed) {
                owners[i]->closed_after = now - start;
            }
        }
    }
}

std::string describe_closes(const std::vector<Watched>& connections, Clock::duration within) {
    std::size_t total = 0;
    std::optional<Clock::duration> first;
    std::optional<Clock::duration> last;
    std::size_t closed = 0;
    for (const Watched& c : connections) {
        if (!c.socket) {
            continue;
        }
        ++total;
        if (c.closed_after) {
            ++closed;
            first = std::min(first.value_or(*c.closed_after), *c.closed_after);
            last = std::max(last.value_or(*c.closed_after), *c.closed_after);
        }
    }
    const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    if (closed == 0) {
        return fmt::format("none of {} closed by the relay within {:.1f} s", total, secs(within));
    }
    return fmt::format("closed by the relay: {} of {}, after {:.1f} to {:.1f} s", closed, total,
                       secs(*first), secs(*last));
}

std::string describe_answers(const std::vector<Watched>& connections) {
    std::vector<int> statuses;
    for (const Watched& c : connections) {
        for (const int status : response_statuses(c.received)) {
            statuses.push_back(status);
        }
    }
    return "answers: " + tally(statuses);
}

}  // namespace abuse
