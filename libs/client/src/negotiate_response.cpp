#include "client/negotiate_response.hpp"

#include <cstdlib>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include "data/json.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace client {
namespace {

constexpr std::string_view target = "client";

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

struct ConverterDeleter {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Undecodable input becomes U+FFFD whatever the converter's own substitute is.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) noexcept {
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    *error = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

}  // namespace

std::string charset_of(const std::string* content_type) {
    if (content_type == nullptr) {
        return {};
    }
    std::string lowered = lower(*content_type);
    std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    std::string_view value = std::string_view(*content_type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

namespace {

// The body as UTF-8: decoded by its charset (UTF-8 when none is named or the
// name is unknown), undecodable sequences replaced by U+FFFD.
std::string decode_body_of(std::string_view body, const std::string& charset) {
    std::string name = lower(charset);
    if ((name.empty() || name == "utf-8" || name == "utf8") && text::is_valid_utf8(body)) {
        return std::string(body);
    }
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterDeleter> converter(
        ucnv_open(name.empty() ? "UTF-8" : charset.c_str(), &error));
    if (U_FAILURE(error)) {
        error = U_ZERO_ERROR;
        converter.reset(ucnv_open("UTF-8", &error));
        if (U_FAILURE(error)) {
            return std::string(body);
        }
    }
    ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
    std::u16string wide(body.size() + 1, u'\0');
    error = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                   body.data(), static_cast<int32_t>(body.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        wide.assign(static_cast<std::size_t>(length) + 1, u'\0');
        error = U_ZERO_ERROR;
        length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                               body.data(), static_cast<int32_t>(body.size()), &error);
    }
    if (U_FAILURE(error)) {
        return std::string(body);
    }
    wide.resize(static_cast<std::size_t>(length));
    std::string out(wide.size() * 3, '\0');
    int32_t written = 0;
    error = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(),
                       static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &error);
    if (U_FAILURE(error)) {
        return std::string(body);
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The cookie is kept only when every byte is a tab or visible ASCII (or space).
std::string usable_cookie(const std::string* value) {
    if (value == nullptr) {
        return {};
    }
    for (char ch : *value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) {
            return {};
        }
    }
    return *value;
}

// The document for the log, with the connection token masked.
// The JSON writer leaves C1 control characters (U+0080 to U+009F) as they
// are; in a log line a terminal may act on them, so they are written as JSON
// escapes, which read back as the same document.
std::string with_c1_escaped(const std::string& json) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        // In valid UTF-8, 0xC2 always leads a two-byte sequence.
        if (static_cast<unsigned char>(json[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0xF];
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

// The document for the log, with the connection token masked.
std::string masked_document(data::Value document) {
    if (data::Object* object = document.if_object()) {
        if (data::Value* token = object->find("ConnectionToken")) {
            *token = data::Value(std::string(logging::mask));
        }
    }
    return with_c1_escaped(data::to_json(document));
}

}  // namespace

std::string decode_body(std::string_view body, const std::string& charset) {
    std::string text = decode_body_of(body, charset);
    // A byte-order mark is no part of the JSON text (RFC 8259, section 8.1),
    // but some servers send one; it is skipped, in whatever charset it came.
    if (text.starts_with(byte_order_mark)) {
        text.erase(0, byte_order_mark.size());
    }
    return text;
}

const std::string* NegotiateResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

const std::string* NegotiateResponse::redirect_location() const {
    return status >= 300 && status < 400 ? header("location") : nullptr;
}

bool NegotiateResponse::on_line(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        headers.clear();
        head_done = false;
        std::size_t space = line.find(' ');
        status = space == std::string_view::npos
                     ? 0
                     : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        return false;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
        // 1xx heads are followed by the real one; redirects by the next request.
        bool informational = status >= 100 && status < 200;
        bool redirect =
            status >= 300 && status < 400 && status != 304 && header("location") != nullptr;
        head_done = !informational && !redirect;
        return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return false;
}

Result<Negotiation> read_negotiation(const NegotiateResponse& response) {
    std::string body = decode_body(response.body, charset_of(response.header("content-type")));
    result::Result<data::Value, data::ReadError> document = data::read_json(body);
    if (!document) {
        return result::fail(Error(Error::Kind::json, document.error().message()));
    }
    if (logging::enabled(logging::Level::trace, target)) {
        logging::write(logging::Level::trace, target, "negotiation response",
                       {logging::raw("json", masked_document(*document))});
    }

    Negotiation negotiation;
    if (const data::Object* object = document->if_object()) {
        if (const data::Value* token = object->find("ConnectionToken")) {
            if (const std::string* s = token->if_string()) {
                negotiation.token = *s;
            }
        }
    }
    negotiation.cookie = usable_cookie(response.header("set-cookie"));
    return negotiation;
}

}  // namespace client
