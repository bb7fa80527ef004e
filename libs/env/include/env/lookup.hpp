// Reading variables by name: from the process environment in production, from
// any other source (a map) in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace env {

// The raw bytes of a variable, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variable in the process environment. Not safe against a concurrent
// change of the environment (setenv), which only start-up does.
[[nodiscard]] std::optional<std::string> from_process(std::string_view name);

// The value of lower_name when it is set and not empty, else that of the same
// name in upper case under the same condition; nothing otherwise. The proxy
// variables follow this rule (http_proxy before HTTP_PROXY).
[[nodiscard]] std::optional<std::string> lower_case_first(const Lookup& lookup,
                                                          std::string_view lower_name);

}  // namespace env
