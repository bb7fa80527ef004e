// The parameters of a request target's query ("?a=1&b=x%2Cy").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace live::http {

// The value of the first parameter called `name` in the target's query,
// decoded (%XX escapes, "+" for a blank); nothing when there is none. A
// parameter without "=" has the empty value; a malformed escape stays as it
// is.
[[nodiscard]] std::optional<std::string> query_parameter(std::string_view target,
                                                         std::string_view name);

}  // namespace live::http
