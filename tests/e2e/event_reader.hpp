// Reads an event stream from a client: decodes each body piece as it arrives
// (gzip or not) and splits the text into items.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sse_client.hpp"
#include "sse_text.hpp"

namespace live::e2e {

class EventReader {
  public:
    EventReader(Client& client, bool gzip) : client_(client), gzip_(gzip) {}

    // Reads until `count` items are complete; false when the limit passes or
    // the connection ends first.
    bool wait_items(std::size_t count, std::chrono::milliseconds limit = patience);

    // Decodes the pieces that arrived since the last call.
    void catch_up();

    [[nodiscard]] Client& client() noexcept { return client_; }
    // The complete items so far (events and keep-alive comments).
    [[nodiscard]] const std::vector<std::string>& items() const noexcept { return items_; }
    // What each piece decoded to.
    [[nodiscard]] const std::vector<std::string>& decoded() const noexcept { return decoded_; }
    // A gzip body has ended with its trailer, checked.
    [[nodiscard]] bool gzip_ended() const noexcept { return decoder_.ended(); }

  private:
    Client& client_;
    bool gzip_;
    test::GzipDecoder decoder_;
    std::vector<std::string> decoded_;
    std::vector<std::string> items_;
    std::string rest_;
};

}  // namespace live::e2e
