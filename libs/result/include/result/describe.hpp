// The reason a failure gives for itself, for a log line.
#pragma once

#include <exception>
#include <string>

namespace result {

[[nodiscard]] inline std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace result
