/*
 * Turns the raw bytes of an HTTP event stream into Event records, whatever the sizes of the pieces
 * in which they arrive. feed() first collects the response head, then passes the body through the
 * chunk decoder and the gzip decoder, where the head announced them, to events_of, which cuts the
 * text at empty lines and has finish_event read each event. What is incomplete stays in members
 * until the next call. A failure is final: the first reason is kept and later calls return false.
 * The end of a chunked body or of the gzip data counts as a failure too, since the stream is meant
 * to stay open.
 */
#include "stream_decoder.hpp"

#include <algorithm>

#include "data/json.hpp"
#include "feed.hpp"
#include "test_support/response_reader.hpp"

namespace fanout {

namespace {

// Both limits bound what one connection can hold in memory while the end of a head or of an event
// has not come.
constexpr std::size_t head_limit = 16 * 1024;
constexpr std::size_t event_limit = 64 * 1024 * 1024;

// Where the data of an event's text so far starts when the lines before it
// name an "initial" event; npos when it is another event, and also while the
// data has not begun (`decided` then stays false).
std::size_t initial_data_at(std::string_view text, bool& decided) {
    bool initial = false;
    std::size_t line = 0;
    // Only complete lines are judged, since the text may stop anywhere: "event: init" without its
    // line feed decides nothing, and the next call starts again with more text.
    while (line < text.size()) {
        if (text.compare(line, 5, "data:") == 0) {
            decided = true;
            return initial ? line : std::string_view::npos;
        }
        const std::size_t end = text.find('\n', line);
        if (end == std::string_view::npos) {
            break;
        }
        initial = initial || text.substr(line, end - line) == "event: initial";
        line = end + 1;
    }
    return std::string_view::npos;
}

// The value of a field line ("id: 7" is "7"), when `line` is that field's.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
    // The colon must follow the name directly, so "identity: 7" is not an "id" field. One space
    // after the colon is dropped: "id:7" and "id: 7" both give "7".
    if (line.size() < name.size() + 1 || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
        return std::nullopt;
    }
    line.remove_prefix(name.size() + 1);
    if (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
    }
    return line;
}

}  // namespace

// With body_only there is no head to read, so the bytes are taken as plain event text, neither
// chunked nor compressed.
StreamDecoder::StreamDecoder(bool check_json, Framing framing) : check_json_(check_json) {
    if (framing == Framing::body_only) {
        state_ = State::body;
        chunked_ = false;
    }
}
// Defined here, where GzipDecoder is a complete type, as the unique_ptr needs in order to delete
// it.
StreamDecoder::~StreamDecoder() = default;

// Returns false so that callers can fail and return in one expression.
bool StreamDecoder::fail(std::string reason) {
    state_ = State::failed;
    error_ = std::move(reason);
    return false;
}

// Takes the head off the front of `bytes` and leaves the start of the body there for feed(). An
// incomplete head is no error: it returns true with `bytes` emptied and the state unchanged.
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
    // read.size counts from the start of head_, part of which came with earlier calls. If 100
    // bytes were held, 300 arrive and the head is 180 long, 80 are removed and 220 belong to the
    // body.
    bytes.remove_prefix(read.size - before);
    // Assigning a new string gives up the buffer, which clear() would usually keep for as long as
    // the client lives.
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
    // The callback can run several times in one call. After a first failure `split` stops further
    // decoding, and the early return keeps the chunk decoder's error from replacing the first
    // reason.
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
        // The two line feeds may come in different pieces. If the last piece ended with one and
        // this one starts with another, the event ends at index 0 and a single byte is taken.
        if (after_newline_ && text.front() == '\n') {
            end = 0;
        } else {
            // In "id: 7\\n\\n" the first line feed is at 5, so `end` is 6 and 7 bytes are taken. A
            // line feed at the very end of the text is left to after_newline_.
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
            // The kind is settled as soon as the data begins. An \"initial\" event then keeps only
            // the lines before its data, so a large state is not stored for each client; when JSON
            // is checked, the whole text is kept.
            if (!check_json_ && !head_read_) {
                const std::size_t data = initial_data_at(event_, head_read_);
                if (data != std::string_view::npos) {
                    skipping_ = true;  // its data is counted, not kept
                    event_.resize(data);
                }
            }
            if (event_.size() > event_limit) {
                return fail("event too long");
            }
        }
        // Has to come before finish_event, which resets it so that the next event does not start
        // as if a line had just ended.
        after_newline_ = text[take - 1] == '\n';
        text.remove_prefix(take);
        if (end != std::string_view::npos) {
            finish_event(events);
        }
    }
    return true;
}

// Reads the lines up to the first \"data:\" line; an event or id field after it has no effect. The
// event is appended whatever its kind, keep-alives included, and the per-event state is cleared
// for the next one.
void StreamDecoder::finish_event(std::vector<Event>& events) {
    Event event;
    std::string_view text(event_);
    bool named = false;
    std::size_t data = std::string_view::npos;
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view field = text.substr(line, end - line);
        if (field.starts_with("data:")) {
            data = line;
            break;
        }
        if (const auto name = field_value(field, "event")) {
            named = true;
            event.kind = *name == "initial"  ? EventKind::initial
                         : *name == "update" ? EventKind::update
                                             : EventKind::other;
        } else if (const auto id = field_value(field, "id")) {
            // Kept across events, so an event without an id leaves the previous one in place.
            last_id_.assign(*id);
        } else if (line == 0 && field.starts_with(":")) {
            event.kind = EventKind::keep_alive;
        }
        line = end + 1;
    }
    if (named && event.kind == EventKind::keep_alive) {
        event.kind = EventKind::other;
    }
    // A skipped \"initial\" has no data left in event_, so it is neither searched for a stamp nor
    // parsed.
    if (data != std::string_view::npos && !skipping_) {
        const std::size_t start = text.compare(data, 6, "data: ") == 0 ? data + 6 : data + 5;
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
    head_read_ = false;
    after_newline_ = false;
}

}  // namespace fanout
