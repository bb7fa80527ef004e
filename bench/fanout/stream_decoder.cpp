#include "stream_decoder.hpp"

#include <strings.h>
#include <zlib.h>

#include <array>

#include "data/json.hpp"
#include "feed.hpp"

namespace fanout {

namespace {

constexpr std::size_t head_limit = 16 * 1024;
constexpr std::size_t event_limit = 64 * 1024 * 1024;
constexpr std::string_view initial_prefix = "event: initial\n";

bool header_is(std::string_view head, std::string_view name, std::string_view value) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view v = line.substr(name.size() + 1);
            while (!v.empty() && v.front() == ' ') {
                v.remove_prefix(1);
            }
            return v.size() == value.size() && strncasecmp(v.data(), value.data(), v.size()) == 0;
        }
        at = end;
    }
    return false;
}

}  // namespace

struct StreamDecoder::Inflater {
    z_stream z{};
    Inflater() {
        // 16 + 15: a gzip wrapper around a deflate stream with a 32 KiB window.
        if (inflateInit2(&z, 16 + 15) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

StreamDecoder::StreamDecoder(bool check_json) : check_json_(check_json) {}
StreamDecoder::~StreamDecoder() = default;

bool StreamDecoder::fail(std::string reason) {
    state_ = State::failed;
    error_ = std::move(reason);
    return false;
}

bool StreamDecoder::read_head(std::string_view& bytes) {
    const std::size_t before = line_.size();
    line_.append(bytes);
    const std::size_t end = line_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        bytes = {};
        return line_.size() <= head_limit || fail("response head too long");
    }
    bytes.remove_prefix(end + 4 - before);
    const std::string_view head(line_.data(), end + 2);
    if (head.substr(0, 13) != "HTTP/1.1 200 ") {
        return fail("status line: " + std::string(head.substr(0, head.find('\r'))));
    }
    if (!header_is(head, "transfer-encoding", "chunked")) {
        return fail("the response is not chunked");
    }
    if (header_is(head, "content-encoding", "gzip")) {
        inflater_ = std::make_unique<Inflater>();
    }
    line_.clear();
    state_ = State::size_line;
    return true;
}

bool StreamDecoder::feed(std::string_view bytes, std::vector<Event>& events) {
    if (state_ == State::failed) {
        return false;
    }
    if (state_ == State::head && !read_head(bytes)) {
        return false;
    }
    while (!bytes.empty()) {
        switch (state_) {
            case State::size_line: {
                const std::size_t lf = bytes.find('\n');
                line_.append(bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf + 1));
                bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
                if (lf == std::string_view::npos) {
                    if (line_.size() > 256) {
                        return fail("chunk size line too long");
                    }
                    break;
                }
                std::uint64_t size = 0;
                std::size_t digits = 0;
                for (char c : line_) {
                    const int v = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                    if (v < 0 || digits == 15) {
                        break;
                    }
                    size = size * 16 + static_cast<std::uint64_t>(v);
                    ++digits;
                }
                line_.clear();
                if (digits == 0) {
                    return fail("malformed chunk size");
                }
                if (size == 0) {
                    return fail("the body ended");
                }
                chunk_left_ = size;
                state_ = State::data;
                break;
            }
            case State::data: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, bytes.size()));
                if (!body(bytes.substr(0, n), events)) {
                    return false;
                }
                bytes.remove_prefix(n);
                chunk_left_ -= n;
                if (chunk_left_ == 0) {
                    state_ = State::data_end;
                    crlf_left_ = 2;
                }
                break;
            }
            case State::data_end: {
                const char expected = crlf_left_ == 2 ? '\r' : '\n';
                if (bytes.front() != expected) {
                    return fail("chunk not followed by CRLF");
                }
                bytes.remove_prefix(1);
                if (--crlf_left_ == 0) {
                    state_ = State::size_line;
                }
                break;
            }
            case State::head:
            case State::failed:
                return false;
        }
    }
    return true;
}

bool StreamDecoder::body(std::string_view bytes, std::vector<Event>& events) {
    if (!inflater_) {
        return events_of(bytes, events);
    }
    static thread_local std::array<char, 64 * 1024> out;
    z_stream& z = inflater_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = out.size() - z.avail_out;
        if (result == Z_STREAM_END) {
            return fail("the gzip stream ended");
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            return fail(std::string("inflate: ") + (z.msg != nullptr ? z.msg : "error"));
        }
        if (produced > 0 && !events_of(std::string_view(out.data(), produced), events)) {
            return false;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            return true;
        }
    }
}

bool StreamDecoder::events_of(std::string_view text, std::vector<Event>& events) {
    while (!text.empty()) {
        // The end of an event is an empty line: two line feeds in a row.
        std::size_t end = std::string_view::npos;
        if (after_newline_ && text.front() == '\n') {
            end = 0;
        } else {
            for (std::size_t lf = text.find('\n');
                 lf != std::string_view::npos && lf + 1 < text.size();
                 lf = text.find('\n', lf + 1)) {
                if (text[lf + 1] == '\n') {
                    end = lf + 1;
                    break;
                }
            }
        }
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        if (!skipping_) {
            event_.append(text.substr(0, take));
            if (!check_json_ && event_.size() >= initial_prefix.size() &&
                event_.compare(0, initial_prefix.size(), initial_prefix) == 0) {
                skipping_ = true;  // counted, not kept
                event_.assign(initial_prefix);
            } else if (event_.size() > event_limit) {
                return fail("event too long");
            }
        }
        after_newline_ = text[take - 1] == '\n';
        text.remove_prefix(take);
        if (end != std::string_view::npos) {
            finish_event(events);
        }
    }
    return true;
}

void StreamDecoder::finish_event(std::vector<Event>& events) {
    Event event;
    std::string_view text(event_);
    constexpr std::string_view update_prefix = "event: update\n";
    if (text.substr(0, initial_prefix.size()) == initial_prefix) {
        event.kind = EventKind::initial;
    } else if (text.substr(0, update_prefix.size()) == update_prefix) {
        event.kind = EventKind::update;
    } else if (text.substr(0, 1) == ":") {
        event.kind = EventKind::keep_alive;
    }
    if (!skipping_ && event.kind != EventKind::keep_alive) {
        const std::size_t data = text.find("\ndata: ");
        const std::size_t start = data == std::string_view::npos ? text.size() : data + 7;
        const std::string_view json = text.substr(start, text.find('\n', start) - start);
        if (event.kind == EventKind::update) {
            event.seq = find_stamp(json);
        }
        if (check_json_) {
            event.valid = data::read_json(json).has_value();
        }
    }
    events.push_back(event);
    event_.clear();
    skipping_ = false;
    after_newline_ = false;
}

}  // namespace fanout
