// An upstream reconnect's new state as an update of the old one: the update
// document that merges into the old state as exactly the new state, when an
// update can say it (nothing removed, arrays only changed in place or
// extended).
#pragma once

#include <optional>

#include "data/value.hpp"

namespace live::feed {

// The update that turns `before` into `after` under the merge rules, checked
// by merging it into a copy of `before`; nothing when no update can (a
// member or an array entry is gone, an array became an object).
[[nodiscard]] std::optional<data::Value> state_patch(const data::Value& before,
                                                     const data::Value& after);

}  // namespace live::feed
