// One run of the recorder: the upstream connection kept by the client's
// supervisor, as the relay keeps it, with every text frame written to the
// recording as it arrives, until a stop signal, the duration or a failure to
// write.
#pragma once

#include <string>

#include "client/client.hpp"
#include "record/options.hpp"
#include "record/progress.hpp"
#include "record/recording_file.hpp"

namespace record {

// Records until SIGINT or SIGTERM (a second one ends the process at once),
// the duration of the options, or a write that fails. Returns the exit
// status: 0 after a stop, 1 after a failure, whose message ("Error: ...") it
// has written.
int run_session(const Options& options, client::UpstreamSettings upstream, RecordingFile& file,
                Progress& progress);

// Where the settings connect, for people: the WS_URL override without its
// credentials (user information, query and fragment), or the built-in upstream.
[[nodiscard]] std::string describe_upstream(const client::UpstreamSettings& upstream);

}  // namespace record
