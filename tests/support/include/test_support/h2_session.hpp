// nghttp2's client session as the test clients use it: the four callbacks
// that see a response arrive, one owner that deletes the session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace live::test {

struct H2Callbacks {
    int (*on_header)(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                     std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                     std::uint8_t flags, void* user);
    int (*on_data)(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                   const std::uint8_t* data, std::size_t size, void* user);
    int (*on_frame)(nghttp2_session*, const nghttp2_frame*, void* user);
    int (*on_close)(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
};

using H2Session = std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)>;

// A client session whose callbacks get `user`; throws std::runtime_error
// when nghttp2 cannot make one.
[[nodiscard]] H2Session make_h2_client_session(const H2Callbacks& callbacks, void* user);

}  // namespace live::test
