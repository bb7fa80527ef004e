/*
 * Decodes the chunked transfer coding of HTTP/1.1 step by step, with the input cut at any byte.
 * feed runs a state machine: a size line, the data, the CRLF after it, then the next size line,
 * until a zero size leads to the trailer and the end. The unfinished line, the bytes left in the
 * chunk and the half-read CRLF are kept in members between calls. The delivery mode decides
 * whether the sink sees data as it arrives or one whole chunk at a time.
 */
#include "test_support/chunked_body.hpp"

#include <algorithm>
#include <charconv>

namespace live::test {

namespace {

// Size and trailer lines are short; a longer one is no chunked body.
constexpr std::size_t line_limit = 1024;
// Hexadecimal digits of a chunk size: at most 2^60 - 1.
constexpr std::size_t size_digits = 15;

}  // namespace

// Returns false so that a caller can record the failure and return it in one statement.
bool ChunkedBody::fail(std::string reason) {
    state_ = State::failed;
    error_ = std::move(reason);
    return false;
}

// Moves bytes up to and including the LF into line_ and returns true once the line is whole, with
// its CRLF removed. False means either that more input is needed or that decoding failed; state_
// tells which. The caller clears line_ after use.
bool ChunkedBody::take_line(std::string_view& bytes) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    std::string_view part = bytes.substr(0, take);
    bytes.remove_prefix(take);
    line_.append(part);
    if (lf == std::string_view::npos) {
        if (line_.size() > line_limit) {
            fail("a chunk size or trailer line too long");
        }
        return false;
    }
    line_.pop_back();
    if (line_.empty() || line_.back() != '\r') {
        return fail("a line of the chunked coding does not end with CRLF");
    }
    line_.pop_back();
    return true;
}

bool ChunkedBody::read_size() {
    std::uint64_t size = 0;
    const char* first = line_.data();
    const char* last = first + line_.size();
    // For "1a;x=1" this gives 26 and leaves end at the semicolon.
    const auto [end, ec] = std::from_chars(first, last, size, 16);
    // What may follow the digits: blanks and chunk extensions.
    const bool rest_ok = end == last || *end == ';' || *end == ' ' || *end == '\t';
    // Tested before the general error so that an overflow gets its own message. Leading zeros
    // count as digits too, so sixteen digits are refused whatever their value.
    if (ec == std::errc::result_out_of_range || end - first > static_cast<long>(size_digits)) {
        return fail("a chunk size too large");
    }
    if (ec != std::errc() || !rest_ok) {
        return fail("a malformed chunk size: " + line_.substr(0, 40));
    }
    line_.clear();
    chunk_left_ = size;
    state_ = size == 0 ? State::trailer : State::data;
    return true;
}

void ChunkedBody::take_data(std::string_view& bytes, const Sink& sink) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, bytes.size()));
    const std::string_view data = bytes.substr(0, n);
    bytes.remove_prefix(n);
    chunk_left_ -= n;
    if (delivery_ == Delivery::as_received) {
        sink(data);
    } else if (chunk_left_ == 0 && chunk_.empty()) {
        sink(data);  // the whole chunk came in one piece: no copy
    } else {
        chunk_.append(data);
        // A chunk of 5 fed as "abc" and "de" is collected here and reaches the sink once, as
        // "abcde".
        if (chunk_left_ == 0) {
            sink(chunk_);
            chunk_.clear();
        }
    }
    if (chunk_left_ == 0) {
        state_ = State::data_end;
        crlf_left_ = 2;
    }
}

std::size_t ChunkedBody::feed(std::string_view bytes, const Sink& sink) {
    const std::size_t offered = bytes.size();
    while (!bytes.empty()) {
        switch (state_) {
            case State::size_line:
                if (take_line(bytes)) {
                    read_size();
                }
                break;
            case State::data:
                take_data(bytes, sink);
                break;
            case State::data_end:
                // Two left means CR is due, one left means LF, so the pair may be split between
                // two calls.
                if (bytes.front() != (crlf_left_ == 2 ? '\r' : '\n')) {
                    fail("chunk data not followed by CRLF");
                    break;
                }
                bytes.remove_prefix(1);
                if (--crlf_left_ == 0) {
                    state_ = State::size_line;
                }
                break;
            case State::trailer:
                if (take_line(bytes)) {
                    // Trailer fields are read and dropped; only the empty line matters.
                    if (line_.empty()) {
                        state_ = State::ended;  // the empty line after the trailer fields
                    }
                    line_.clear();
                }
                break;
            case State::ended:
            case State::failed:
                // Bytes after the end stay unconsumed and the result shows where they begin:
                // "0\r\n\r\nGET" returns 5.
                return offered - bytes.size();
        }
    }
    return offered - bytes.size();
}

}  // namespace live::test
