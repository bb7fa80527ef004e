/*
 * Looks up one parameter in the query of a request target. The text after the first '?', up to any
 * '#', is walked pair by pair, and the first pair whose decoded name matches wins. Names and
 * values are decoded only after the split, so an escaped %26 or %3D stays part of its text.
 */
#include "http/query.hpp"

namespace live::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a '/'; a malformed or cut-off escape such as "%4" is
            // copied unchanged below.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (decoded(pair.substr(0, equals)) == name) {
            // A name without '=' is present with an empty value, distinct from the nullopt of an
            // absent one.
            return equals == std::string_view::npos ? std::string()
                                                    : decoded(pair.substr(equals + 1));
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        query.remove_prefix(amp + 1);
    }
}

}  // namespace live::http
