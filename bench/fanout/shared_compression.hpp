// The peer of the reconnect storm, measured in process: what serving one
// state to many gzip clients costs at least when the state is compressed once
// and the same bytes are written to every connection.
#pragma once

#include <cstddef>
#include <string>

namespace fanout {

struct SharedCompressionCost {
    std::size_t text_bytes = 0;
    std::size_t compressed_bytes = 0;
    double compress_ms = 0;  // CPU of one level-6 deflate with a sync flush
    double writes_ms = 0;    // CPU of writing the compressed bytes to every connection
    bool complete = false;   // every connection received every byte
};

// Compresses text once and writes it as one HTTP chunk to each of clients
// loopback connections (a second thread reads them); CPU times of the
// compressing and writing thread.
[[nodiscard]] SharedCompressionCost measure_shared_compression(const std::string& text,
                                                               std::size_t clients);

}  // namespace fanout
