// Checks of JSON values shared by the fuzz targets.
#pragma once

#include "data/value.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

// Every object inside value (value itself included) keeps its members in
// ascending byte order of their keys, each key once.
inline bool keys_sorted_and_unique(const data::Value& value) {
    if (const data::Array* array = value.if_array()) {
        for (const data::Value& element : *array) {
            if (!keys_sorted_and_unique(element)) {
                return false;
            }
        }
    } else if (const data::Object* object = value.if_object()) {
        const data::Member* previous = nullptr;
        for (const data::Member& member : *object) {
            if (previous != nullptr && !(previous->key < member.key)) {
                return false;
            }
            if (!keys_sorted_and_unique(member.value)) {
                return false;
            }
            previous = &member;
        }
    }
    return true;
}

}  // namespace fuzz
