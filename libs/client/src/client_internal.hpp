// Helpers shared by the sources of the client library; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "client/client.hpp"

// OpenSSL's context type, without its headers.
struct ssl_ctx_st;

namespace client::detail {

// Makes context trust the certificates of the trust store. False when the
// store cannot be set up (out of memory).
[[nodiscard]] bool use_trust_store(ssl_ctx_st* context, const TrustStore& trust);

// The URL as text with the credentials it may carry replaced by the log mask:
// the value of every "connectionToken" query parameter, and the user name and
// password together.
[[nodiscard]] std::string masked_url(const Url& url);

// The request in debug form, credentials masked (URL as above, the cookie).
[[nodiscard]] std::string debug_request(const UpgradeRequest& request);

}  // namespace client::detail
