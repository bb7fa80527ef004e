// The version of this build: the project's release number and the git
// revision the sources were built from.
#pragma once

#include <string>
#include <string_view>

namespace build_info {

// The release number, "0.9.0".
[[nodiscard]] std::string_view version() noexcept;

// Git's short hash of the commit built, with "-dirty" when tracked files had
// changes ("abc1234", "abc1234-dirty"); empty when the sources did not come
// from a git checkout.
[[nodiscard]] std::string_view revision() noexcept;

// "0.9.0 (abc1234)", or "0.9.0" without a revision.
[[nodiscard]] inline std::string describe() {
    std::string text(version());
    if (!revision().empty()) {
        text += " (";
        text += revision();
        text += ')';
    }
    return text;
}

}  // namespace build_info
