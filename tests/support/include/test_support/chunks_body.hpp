// A streamed response body for tests: the given chunks, then the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/body_stream.hpp"

namespace live::test {

[[nodiscard]] std::unique_ptr<http::BodyStream> chunks_body(std::vector<http::Chunk> chunks);
[[nodiscard]] std::unique_ptr<http::BodyStream> chunks_body(const std::vector<std::string>& texts);

}  // namespace live::test
