#include "stream_decoder.hpp"

#include "data/json.hpp"
#include "feed.hpp"
#include "test_support/response_reader.hpp"

namespace fanout {

namespace {

constexpr std::size_t head_limit = 16 * 1024;
constexpr std::size_t event_limit = 64 * 1024 * 1024;
constexpr std::string_view initial_prefix = "event: initial\n";

}  // namespace

StreamDecoder::StreamDecoder(bool check_json, Framing framing) : check_json_(check_json) {
    if (framing == Framing::body_only) {
        state_ = State::body;
        chunked_ = false;
    }
}
StreamDecoder::~StreamDecoder() = default;

bool StreamDecoder::fail(std::string reason) {
    state_ = State::failed;
    error_ = std::move(reason);
    return false;
}

bool StreamDecoder::read_head(std::string_view& bytes) {
    const std::size_t before = head_.size();
    head_.append(bytes);
    const live::test::HeadRead read = live::test::read_response_head(head_);
    if (read.status == live::test::HeadRead::Status::incomplete) {
        bytes = {};
        return head_.size() <= head_limit || fail("response head too long");
    }
    if (read.status == live::test::HeadRead::Status::malformed || read.head.version != "HTTP/1.1" ||
        read.head.status != 200) {
        return fail("status line: " + head_.substr(0, head_.find('\r')));
    }
    // Without the chunked coding and without a length, the body runs until
    // the connection closes (nchan's event stream comes so).
    chunked_ = read.head.lists("transfer-encoding", "chunked");
    if (!chunked_ && read.head.header("content-length")) {
        return fail("the response has a length: no event stream");
    }
    if (read.head.lists("content-encoding", "gzip")) {
        gzip_ = std::make_unique<live::test::GzipDecoder>();
    }
    bytes.remove_prefix(read.size - before);
    head_ = std::string();
    state_ = State::body;
    return true;
}

bool StreamDecoder::feed(std::string_view bytes, std::vector<Event>& events) {
    if (state_ == State::failed) {
        return false;
    }
    if (state_ == State::head && !read_head(bytes)) {
        return false;
    }
    if (!chunked_) {
        return body(bytes, events);
    }
    bool split = true;
    chunks_.feed(bytes, [&](std::string_view data) { split = split && body(data, events); });
    if (!split) {
        return false;
    }
    if (chunks_.failed()) {
        return fail(chunks_.error());
    }
    return !chunks_.ended() || fail("the body ended");
}

bool StreamDecoder::body(std::string_view bytes, std::vector<Event>& events) {
    if (!gzip_) {
        return events_of(bytes, events);
    }
    bool split = true;
    gzip_->feed(bytes, [&](std::string_view text) { split = split && events_of(text, events); });
    if (!split) {
        return false;
    }
    if (gzip_->failed()) {
        return fail(gzip_->error());
    }
    return !gzip_->ended() || fail("the gzip stream ended");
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
