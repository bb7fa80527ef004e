/*
 * Reads one environment variable through a lookup and sorts the outcome into unset, valid text or
 * not valid Unicode, which error() then puts into words.
 */
#include "env/var.hpp"

#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace env {

std::string Var::error() const {
    switch (state) {
        case State::unset:
            return "environment variable not found";
        case State::not_unicode:
            return "environment variable was not valid unicode: " + text::quoted(value);
        case State::text:
            break;
    }
    return {};
}

Var var(std::string_view name, const Lookup& lookup) {
    std::optional<std::string> value = lookup(name);
    if (!value) {
        return Var{};
    }
    // The value is kept even when the UTF-8 check fails, because error() quotes it.
    Var result{Var::State::text, std::move(*value)};
    if (!text::is_valid_utf8(result.value)) {
        result.state = Var::State::not_unicode;
    }
    return result;
}

Var var(std::string_view name) {
    return var(name, from_process);
}

}  // namespace env
