// The inputs of the JSON benchmarks, built once from the replay generator: the
// frames of a recorded session, the subscription reply that carries a full
// state of about 500 KB, and what the relay makes of both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/message.hpp"
#include "data/value.hpp"

namespace bench_data {

struct Corpus {
    // Upstream text frames of the session, in order ({"M":[...]}).
    std::vector<std::string> frames;
    std::size_t frame_bytes = 0;

    // The subscription reply ({"R":<state>,"I":"1"}) in upstream form.
    std::string initial_frame;

    // The live state as the relay holds it after the reply: keys converted.
    data::Value state;
    // Its compact text, as the writer produces it.
    std::size_t state_text_bytes = 0;

    // The frames as parsed messages, for the merge into the state.
    std::vector<client::Message> messages;
    std::size_t update_count = 0;
    std::size_t update_bytes = 0;  // compact text of the update documents

    std::size_t race_control_messages = 0;
};

// Built on first use; the same every run.
[[nodiscard]] const Corpus& corpus();

}  // namespace bench_data
