// Reading one HTTP/1.1 request head with Beast's parser: the target in
// origin form, the framing checks that refuse a request that could be read
// two ways, and the status that answers a request that could not be read.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional/optional.hpp>

#include "http/request.hpp"

namespace live::http::http1 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The request target in origin form: an absolute-form target
// ("http://host:port/path?query", which a server must accept, RFC 9112
// 3.2.2) becomes its path and query; any other target is kept as it is.
inline std::string origin_form(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos ||
        scheme_end == 0 || !std::isalpha(static_cast<unsigned char>(target.front()))) {
        return std::string(target);
    }
    for (char c : target.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::string(target);
        }
    }
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) {
        return "/";
    }
    return rest[path] == '/' ? std::string(rest.substr(path))
                             : "/" + std::string(rest.substr(path));
}

// Whether a Transfer-Encoding list, every field's value joined with commas,
// ends with chunked, bare, and names it nowhere before (RFC 9112 6.1: chunked
// is applied once, last, and takes no parameters).
inline bool chunked_last_and_once(std::string_view codings) {
    bool chunked_seen = false;
    bool last_chunked = false;
    for (;;) {
        const std::size_t comma = codings.find(',');
        std::string_view coding = codings.substr(0, comma);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
            coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
            coding.remove_suffix(1);
        }
        const std::string_view name = coding.substr(0, coding.find_first_of("; \t="));
        if (beast::iequals(name, "chunked")) {
            if (chunked_seen || name.size() != coding.size()) {
                return false;  // twice, or with parameters
            }
            chunked_seen = true;
            last_chunked = true;
        } else if (!coding.empty()) {
            last_chunked = false;
        }
        if (comma == std::string_view::npos) {
            return last_chunked;
        }
        codings.remove_prefix(comma + 1);
    }
}

// Parses a request straight into a Request, keeping the header fields in the
// order they were received. The body is framed and counted against the
// limit, then dropped: no route takes one, and nothing is stored; so are the
// trailer fields of a chunked body, which must not pass for the head's.
//
// A request is refused (400) when its framing could be read two ways: a
// Transfer-Encoding that the parser does not frame as chunked, or whose list
// does not end with chunked, bare and once, whose body would otherwise be
// read as the next request (RFC 9112 6.3); and an HTTP/1.1 request without
// exactly one Host field (RFC 9112 3.2).
class RequestParser final : public bhttp::basic_parser<true> {
  public:
    Request take_request() { return std::move(request_); }
    [[nodiscard]] bool head_request() const noexcept { return method_ == bhttp::verb::head; }
    [[nodiscard]] unsigned version() const noexcept { return version_; }

  private:
    using error_code = boost::system::error_code;
    using string_view = beast::string_view;

    void on_request_impl(bhttp::verb method, string_view method_string, string_view target,
                         int version, error_code&) override {
        method_ = method;
        version_ = version >= 11 ? 11 : 10;
        request_.method.assign(method_string.data(), method_string.size());
        request_.target = origin_form(std::string_view(target.data(), target.size()));
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field field, string_view name, string_view value,
                       error_code&) override {
        if (is_header_done()) {
            return;  // a trailer field (RFC 9110 6.5.1)
        }
        if (field == bhttp::field::transfer_encoding) {
            if (!transfer_codings_.empty()) {
                transfer_codings_ += ',';
            }
            transfer_codings_.append(value.data(), value.size());
            transfer_encoding_ = true;
        } else if (field == bhttp::field::host) {
            ++hosts_;
        }
        request_.headers.add(std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override {
        if (transfer_encoding_ && (!chunked() || !chunked_last_and_once(transfer_codings_))) {
            ec = bhttp::error::bad_transfer_encoding;
        } else if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
            ec = bhttp::error::bad_field;
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request request_;
    bhttp::verb method_ = bhttp::verb::unknown;
    unsigned version_ = 11;
    bool transfer_encoding_ = false;
    std::string transfer_codings_;  // every Transfer-Encoding value, in order
    unsigned hosts_ = 0;
};

// The answer to a request that could not be read, or 0 for none (the client
// closed or the connection broke).
inline unsigned rejection_status(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return 431;
    }
    if (ec == bhttp::error::body_limit) {
        return 413;
    }
    bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
    if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return 400;
    }
    return 0;
}

}  // namespace live::http::http1
