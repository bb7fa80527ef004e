#include "data/transformer.hpp"

#include <algorithm>
#include <utility>

namespace data::transformer {

namespace {

constexpr std::string_view removed_key = "_kf";

void transform_value(Value& value, KeyCache& cache);

void transform_object(Object& object, KeyCache& cache) {
    Object::Members members = std::move(object.members());
    const auto removed =
        std::lower_bound(members.begin(), members.end(), removed_key,
                         [](const Member& m, std::string_view key) { return m.key < key; });
    if (removed != members.end() && removed->key == removed_key) {
        members.erase(removed);
    }
    for (Member& member : members) {
        transform_value(member.value, cache);
        cache.convert(member.key, member.key);
    }
    // Members are still in the order of their old keys, so where converted keys
    // collide the one whose old key is last in byte order is kept.
    object = Object::from_members(std::move(members));
}

void transform_value(Value& value, KeyCache& cache) {
    if (Array* array = value.if_array()) {
        for (Value& element : *array) {
            transform_value(element, cache);
        }
    } else if (Object* object = value.if_object()) {
        transform_object(*object, cache);
    }
}

}  // namespace

std::string to_camel_case(std::string_view text) {
    std::string out;
    KeyCache::shared().convert(text, out);
    return out;
}

void transform(Value& value) {
    transform_value(value, KeyCache::shared());
}

void transform(Value& value, KeyCache& cache) {
    transform_value(value, cache);
}

}  // namespace data::transformer
