// The protocols a connection speaks, once its first bytes have told which.
#pragma once

namespace live::http {

enum class Protocol { undecided, http1, http2 };

}  // namespace live::http
