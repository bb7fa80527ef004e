/*
 * Decodes one HTTP response, arriving in pieces of any size, into server-sent events. Bytes pass
 * from feed through read_head until the head is complete, then through the chunk decoder, body
 * with its optional gzip decoder, and text, which cuts them into lines for field. field builds up
 * event_ and appends it to the caller's vector at the blank line. A fault ends in fail, after
 * which feed refuses further bytes.
 */
#include "event_stream.hpp"

#include <charconv>

#include "feed.hpp"
#include "test_support/response_reader.hpp"

namespace fleetbench {

namespace {

constexpr std::size_t head_limit = 16 * 1024;
// An update of the generated session is about 1.5 KB; only the data line of
// an "initial" may be longer, and that one is not kept.
constexpr std::size_t line_limit = 4 * 1024 * 1024;
constexpr std::string_view data_field = "data:";

}  // namespace

// Defined here, where GzipDecoder is a complete type, because destroying gzip_ needs it.
EventStream::EventStream() = default;
EventStream::~EventStream() = default;

// Returns false in every case, so that callers can return its result directly or join it to a
// condition with ||.
bool EventStream::fail(std::string reason) {
    state_ = State::failed;
    error_ = std::move(reason);
    return false;
}

bool EventStream::read_head(std::string_view& bytes) {
    const std::size_t before = head_.size();
    head_.append(bytes);
    const live::test::HeadRead read = live::test::read_response_head(head_);
    if (read.status == live::test::HeadRead::Status::incomplete) {
        // All of bytes is now in head_; emptying the view keeps the chunk decoder from seeing head
        // bytes.
        bytes = {};
        return head_.size() <= head_limit || fail("response head too long");
    }
    if (read.status == live::test::HeadRead::Status::malformed || read.head.status != 200) {
        return fail("status line: " + head_.substr(0, head_.find('\r')));
    }
    if (!read.head.lists("transfer-encoding", "chunked")) {
        return fail("the event stream is not chunked");
    }
    if (read.head.lists("content-encoding", "gzip")) {
        gzip_ = std::make_unique<live::test::GzipDecoder>();
    }
    // read.size counts from the start of head_, which includes earlier reads. With 100 bytes held
    // and a head of 250, 150 of the new bytes belong to it and the rest is body.
    bytes.remove_prefix(read.size - before);
    head_ = std::string();
    state_ = State::body;
    return true;
}

bool EventStream::feed(std::string_view bytes, std::vector<StreamEvent>& events) {
    if (state_ == State::failed) {
        return false;
    }
    if (state_ == State::head && !read_head(bytes)) {
        return false;
    }
    bool ok = true;
    // Once body fails, ok stays false and later chunks are skipped. Its reason is already in
    // error_, so the check below returns before a chunk error could replace it.
    chunks_.feed(bytes, [&](std::string_view data) { ok = ok && body(data, events); });
    if (!ok) {
        return false;
    }
    if (chunks_.failed()) {
        return fail(chunks_.error());
    }
    // The stream is meant to stay open, so even a proper last chunk counts as a failure.
    return !chunks_.ended() || fail("the server ended the event stream");
}

bool EventStream::body(std::string_view bytes, std::vector<StreamEvent>& events) {
    if (!gzip_) {
        return text(bytes, events);
    }
    bool ok = true;
    gzip_->feed(bytes, [&](std::string_view piece) { ok = ok && text(piece, events); });
    if (!ok) {
        return false;
    }
    if (gzip_->failed()) {
        return fail(gzip_->error());
    }
    return !gzip_->ended() || fail("the gzip stream ended");
}

// A line may be spread over several calls: line_ keeps the unfinished part, and passing_over_
// remembers that the rest of the line is to be dropped.
bool EventStream::text(std::string_view text, std::vector<StreamEvent>& events) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view piece = text.substr(0, end);
        if (!passing_over_) {
            line_.append(piece);
            // The state of an "initial" is not needed: its data line is
            // skipped as it comes.
            if (event_.kind == EventKind::initial && line_.size() >= data_field.size() &&
                line_.compare(0, data_field.size(), data_field) == 0) {
                passing_over_ = true;
                in_event_ = true;
                line_.clear();
            } else if (line_.size() > line_limit) {
                return fail("a line of the event stream is too long");
            }
        }
        if (end == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(end + 1);
        if (passing_over_) {
            passing_over_ = false;
        } else {
            if (!line_.empty() && line_.back() == '\r') {
                line_.pop_back();
            }
            field(line_, events);
        }
        line_.clear();
    }
    return true;
}

void EventStream::field(std::string_view line, std::vector<StreamEvent>& events) {
    if (line.empty()) {
        // The blank line that ends an event; a comment alone is none.
        if (in_event_) {
            events.push_back(std::move(event_));
        }
        event_ = StreamEvent{};
        in_event_ = false;
        return;
    }
    if (line.front() == ':') {
        return;  // a comment: the keep-alive
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    in_event_ = true;
    if (name == "id") {
        event_.has_id = true;
        // An id that cannot be split still leaves has_id set, with no sequence.
        split_id(value, event_);
    } else if (name == "event") {
        event_.kind = value == "initial"  ? EventKind::initial
                      : value == "update" ? EventKind::update
                                          : EventKind::other;
    } else if (name == "data" && event_.kind != EventKind::initial) {
        event_.stamp = fanout::find_stamp(value);
    }
}

// Splits at the last dash, so "a-b-12" gives epoch "a-b" and sequence 12. Without a dash, with
// nothing on one side of it, or with a number that overflows or has other characters in it, this
// returns false and leaves event untouched.
bool split_id(std::string_view id, StreamEvent& event) {
    const std::size_t dash = id.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == id.size()) {
        return false;
    }
    const std::string_view digits = id.substr(dash + 1);
    std::uint64_t sequence = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return false;
    }
    event.epoch = std::string(id.substr(0, dash));
    event.sequence = sequence;
    return true;
}

}  // namespace fleetbench
