// Header fields as a test client received them: names in lower case, in the
// order they arrived.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace live::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name.
[[nodiscard]] std::optional<std::string> find_header(const HeaderList& headers,
                                                     std::string_view name);

// The name in lower case (ASCII only, as header names are).
[[nodiscard]] std::string lower_case(std::string_view text);

}  // namespace live::test
