/*
 * Reads or moves out a body's content as bytes or as a stream; asking for the kind it does not
 * hold gives an empty string or null.
 */
#include "http/response.hpp"

namespace live::http {
namespace {
// Gives bytes() something to refer to when the body holds no string.
const std::string no_bytes;
}  // namespace

const std::string& Body::bytes() const noexcept {
    const auto* b = std::get_if<std::string>(&content_);
    return b != nullptr ? *b : no_bytes;
}

std::string Body::take_bytes() noexcept {
    auto* b = std::get_if<std::string>(&content_);
    return b != nullptr ? std::exchange(*b, std::string()) : std::string();
}

BodyStream* Body::stream() const noexcept {
    const auto* s = std::get_if<std::unique_ptr<BodyStream>>(&content_);
    return s != nullptr ? s->get() : nullptr;
}

std::unique_ptr<BodyStream> Body::take_stream() noexcept {
    auto* s = std::get_if<std::unique_ptr<BodyStream>>(&content_);
    if (s == nullptr) {
        return nullptr;
    }
    std::unique_ptr<BodyStream> out = std::move(*s);
    // Without this the body would still hold a stream alternative, with a null pointer in it.
    content_.emplace<std::string>();
    return out;
}

}  // namespace live::http
