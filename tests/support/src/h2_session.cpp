/*
 * Creates an nghttp2 client session that reports to the caller's four callbacks, handing each of
 * them `user`, and returns it paired with its deleter.
 */
#include "test_support/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <stdexcept>
#include <string>

namespace live::test {

H2Session make_h2_client_session(const H2Callbacks& callbacks, void* user) {
    nghttp2_session_callbacks* set = nullptr;
    if (nghttp2_session_callbacks_new(&set) != 0) {
        throw std::runtime_error("nghttp2_session_callbacks_new failed");
    }
    nghttp2_session_callbacks_set_on_header_callback(set, callbacks.on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(set, callbacks.on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(set, callbacks.on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(set, callbacks.on_close);
    nghttp2_session* session = nullptr;
    const int created = nghttp2_session_client_new(&session, set, user);
    // The session has taken its own copy of the callbacks, so the set is freed here, ahead of the
    // check, for success and failure alike.
    nghttp2_session_callbacks_del(set);
    if (created != 0) {
        throw std::runtime_error(std::string("nghttp2_session_client_new: ") +
                                 nghttp2_strerror(created));
    }
    return {session, &nghttp2_session_del};
}

}  // namespace live::test
