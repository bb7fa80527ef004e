#include "env/var.hpp"

#include <cstdlib>

#include "log/quote.hpp"

namespace env {

std::string Var::error() const {
    switch (state) {
        case State::unset:
            return "environment variable not found";
        case State::not_unicode:
            return "environment variable was not valid unicode: " + logging::quoted(value);
        case State::text:
            break;
    }
    return {};
}

Var var(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return Var{};
    }
    Var result{Var::State::text, value};
    if (!logging::is_valid_utf8(result.value)) {
        result.state = Var::State::not_unicode;
    }
    return result;
}

}  // namespace env
