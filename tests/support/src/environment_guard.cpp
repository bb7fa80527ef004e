/*
 * Changes environment variables and puts the earlier values back on destruction. Both set and
 * unset save the old value first, and return the guard so that calls can be chained.
 */
#include "test_support/environment_guard.hpp"

#include <cstdlib>

namespace live::test {

EnvironmentGuard::~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void EnvironmentGuard::remember(const std::string& name) {
    // Only the first save of a name counts: after two calls of set, the value from before the
    // first one returns. nullopt marks a variable that did not exist, as distinct from an empty
    // one.
    if (saved_.contains(name)) {
        return;
    }
    const char* value = std::getenv(name.c_str());
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

EnvironmentGuard& EnvironmentGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvironmentGuard& EnvironmentGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

}  // namespace live::test
