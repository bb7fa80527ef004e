// Reading one environment variable as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "env/lookup.hpp"

namespace env {

struct Var {
    enum class State : std::uint8_t { unset, not_unicode, text };

    State state = State::unset;
    // The value when it is text; its raw bytes when it is not valid UTF-8.
    std::string value;

    [[nodiscard]] bool has_text() const noexcept { return state == State::text; }

    // Why there is no text, as the start-up error shows it:
    //   "environment variable not found"
    //   "environment variable was not valid unicode: " + the quoted debug form
    // and the empty text when there is text.
    [[nodiscard]] std::string error() const;
};

// Reads the variable name through lookup.
[[nodiscard]] Var var(std::string_view name, const Lookup& lookup);
// Reads the variable name from the process environment (env::from_process).
[[nodiscard]] Var var(std::string_view name);

}  // namespace env
