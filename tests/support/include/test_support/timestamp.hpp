// Recognising the times the log writes.
#pragma once

#include <string_view>

namespace live::test {

// True when text is a UTC time as the log writes it: 2026-12-16T13:09:55.123456Z.
[[nodiscard]] bool is_timestamp(std::string_view text);

}  // namespace live::test
