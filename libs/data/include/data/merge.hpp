// Folding an update document into a base document.
#pragma once

#include "data/value.hpp"

namespace data {

// Applies update to base in place, moving the update's parts into base:
// objects merge member by member (a missing member starts as null), an array
// update is appended, an object update into an array addresses entries by index
// keys ("3", "+3", "003"; an index at or past the end appends, a key that is no
// index is ignored), and every other pair replaces base with update. Nothing is
// ever removed.
void merge(Value& base, Value&& update);

}  // namespace data
