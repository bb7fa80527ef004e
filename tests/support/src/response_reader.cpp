/*
 * Reads an HTTP/1.x response from bytes that arrive in pieces of whatever size. read_response_head
 * parses a head from a buffer that starts with it; ResponseReader collects bytes until that
 * succeeds, then picks from the head how the body ends. feed drives this state machine, passes
 * body bytes to the sink and returns how many bytes it took, so the caller can give the rest to a
 * reader for the next response. The connection's end is reported separately, through
 * connection_closed.
 */
#include "test_support/response_reader.hpp"

#include <algorithm>
#include <charconv>

namespace live::test {

namespace {

// A head longer than this is no answer of the service under test.
constexpr std::size_t head_limit = 64 * 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

HeadRead malformed(std::string error) {
    HeadRead read;
    read.status = HeadRead::Status::malformed;
    read.error = std::move(error);
    return read;
}

}  // namespace

// Header names are stored in lower case, so name must be given that way, while the token matches
// in either case. Repeated headers are searched too: "gzip, Chunked" lists "chunked".
bool ResponseHead::lists(std::string_view name, std::string_view token) const {
    const std::string wanted = lower_case(token);
    for (const auto& [n, value] : headers) {
        if (n != name) {
            continue;
        }
        std::string_view rest(value);
        while (!rest.empty()) {
            // Without a further comma the position becomes the length of the rest, so the last
            // item is taken whole. The second min keeps remove_prefix from stepping past the end.
            const std::size_t comma = std::min(rest.find(','), rest.size());
            if (lower_case(trim(rest.substr(0, comma))) == wanted) {
                return true;
            }
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    }
    return false;
}

HeadRead read_response_head(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return bytes.size() > head_limit ? malformed("a response head too long") : HeadRead{};
    }
    HeadRead read;
    read.size = end + 4;
    // Keeps the line break of the last line but drops the empty line, so the searches below find
    // an end for every line. For "HTTP/1.1 204 No Content" and an empty line, size is 27, head has
    // 25 bytes and the header loop does not run.
    const std::string_view head = bytes.substr(0, end + 2);
    std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    const auto not_a_status_line = [&] {
        return malformed("not an HTTP/1.x status line: " + std::string(status_line.substr(0, 80)));
    };
    // Twelve bytes are the version, a space and three digits, as in "HTTP/1.1 200". The length
    // test comes first because it makes the fixed positions below valid.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
        return not_a_status_line();
    }
    int status = 0;
    const char* digits = status_line.data() + 9;
    const auto [ptr, ec] = std::from_chars(digits, digits + 3, status);
    // from_chars stops quietly at the first character that is no digit: "2x0" gives 2 without an
    // error, and only the end pointer shows it.
    if (ec != std::errc() || ptr != digits + 3) {
        return not_a_status_line();
    }
    read.head.status_line = status_line;
    read.head.version = status_line.substr(0, 8);
    read.head.status = status;
    for (std::size_t at = line_end + 2; at < head.size(); at = line_end + 2) {
        line_end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, line_end - at);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return malformed("a header line without a colon: " + std::string(line.substr(0, 80)));
        }
        read.head.headers.emplace_back(lower_case(line.substr(0, colon)),
                                       std::string(trim(line.substr(colon + 1))));
    }
    read.status = HeadRead::Status::complete;
    return read;
}

std::size_t ResponseReader::read_head(std::string_view bytes) {
    const std::size_t before = pending_head_.size();
    pending_head_.append(bytes);
    HeadRead read = read_response_head(pending_head_);
    if (read.status == HeadRead::Status::incomplete) {
        return bytes.size();
    }
    if (read.status == HeadRead::Status::malformed) {
        state_ = State::failed;
        error_ = std::move(read.error);
        return bytes.size();
    }
    pending_head_.clear();
    // The bytes held before contained no whole head, so size is larger than before and the
    // subtraction cannot wrap. With 20 bytes held and a head of 27, 7 of the new ones are taken.
    const std::size_t taken = read.size - before;
    // The state stays at head, so feed calls this again with what is left.
    if (read.head.status < 200) {
        return taken;  // an interim answer; the real head follows
    }
    head_ = std::move(read.head);
    const int status = head_.status;
    // The order matters: these answers have no body even if they carry a content-length, and
    // chunked framing wins over a length.
    if (options_.head_request || status == 204 || status == 304) {
        state_ = State::complete;
    } else if (head_.lists("transfer-encoding", "chunked")) {
        chunked_ = true;
        state_ = State::chunked;
    } else if (const auto length = head_.header("content-length")) {
        const auto [ptr, ec] =
            std::from_chars(length->data(), length->data() + length->size(), length_left_);
        // The number must fill the whole value, so "4x" is refused as well as "ten".
        if (ec != std::errc() || ptr != length->data() + length->size()) {
            state_ = State::failed;
            error_ = "a malformed content-length: " + *length;
        } else {
            // A length of 0 must complete here, since feed does nothing without further bytes.
            state_ = length_left_ == 0 ? State::complete : State::length;
        }
    } else {
        state_ = State::until_close;
    }
    return taken;
}

std::size_t ResponseReader::feed(std::string_view bytes, const Sink& sink) {
    const std::size_t offered = bytes.size();
    while (!bytes.empty()) {
        switch (state_) {
            case State::head:
                bytes.remove_prefix(read_head(bytes));
                break;
            case State::chunked:
                bytes.remove_prefix(chunks_.feed(bytes, sink));
                if (chunks_.failed()) {
                    state_ = State::failed;
                    error_ = chunks_.error();
                } else if (chunks_.ended()) {
                    state_ = State::complete;
                }
                break;
            case State::length: {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(length_left_, bytes.size()));
                sink(bytes.substr(0, n));
                bytes.remove_prefix(n);
                length_left_ -= n;
                if (length_left_ == 0) {
                    state_ = State::complete;
                }
                break;
            }
            case State::until_close:
                sink(bytes);
                bytes = {};
                break;
            case State::complete:
            // Bytes after the end or a failure are left untaken, so the result can be less than
            // what was offered.
            case State::failed:
                return offered - bytes.size();
        }
    }
    return offered - bytes.size();
}

void ResponseReader::connection_closed() {
    // Only a body without other framing ends properly with the connection. A chunked or counted
    // body that is cut off does not become complete.
    if (state_ == State::until_close) {
        state_ = State::complete;
    }
}

}  // namespace live::test
