/*
 * Serves a fixed list of chunks as a body stream that never waits: next hands them out in order
 * and then reports the end. The overload for texts wraps each string in a shared chunk and passes
 * the list to the other overload.
 */
#include "test_support/chunks_body.hpp"

namespace live::test {

namespace {

class ChunksBody final : public http::BodyStream {
  public:
    explicit ChunksBody(std::vector<http::Chunk> chunks) : chunks_(std::move(chunks)) {}

    boost::asio::awaitable<http::Next<http::Chunk>> next() override {
        // next_ stops at the size, so calls after the last chunk keep returning the end, and an
        // empty list ends at once.
        if (next_ == chunks_.size()) {
            co_return http::BodyEnd{};
        }
        co_return chunks_[next_++];
    }

  private:
    std::vector<http::Chunk> chunks_;
    std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<http::BodyStream> chunks_body(std::vector<http::Chunk> chunks) {
    return std::make_unique<ChunksBody>(std::move(chunks));
}

std::unique_ptr<http::BodyStream> chunks_body(const std::vector<std::string>& texts) {
    std::vector<http::Chunk> chunks;
    chunks.reserve(texts.size());
    for (const std::string& text : texts) {
        chunks.push_back(std::make_shared<const std::string>(text));
    }
    return chunks_body(std::move(chunks));
}

}  // namespace live::test
