#include "data/merge.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace data {

namespace {

// An array index written as an object key: an optional "+" and one or more
// ASCII digits whose value fits in 64 bits; leading zeros are allowed.
std::optional<std::uint64_t> index_key(std::string_view key) {
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
    }
    if (key.empty()) {
        return std::nullopt;
    }
    for (char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (ec != std::errc() || end != key.data() + key.size()) {
        return std::nullopt;
    }
    return index;
}

bool key_less(const Member& m, const std::string& key) noexcept {
    return m.key < key;
}

void merge_objects(Object& base, Object&& update) {
    Object::Members& old_members = base.members();
    Object::Members& new_members = update.members();

    // An update names a few of the base's members: each is found by binary
    // search in what is left of the base after the previous one, instead of
    // stepping over every member in between.
    const auto seek = [&](Object::iterator from, const std::string& key) {
        return std::lower_bound(from, old_members.end(), key, key_less);
    };

    // Members of a patch usually exist already: merge those in place, and
    // rebuild the member list only when keys are added. Each member's merge
    // touches that member alone, so the order of the two steps does not show.
    std::size_t added = 0;
    auto b = old_members.begin();
    for (Member& u : new_members) {
        b = seek(b, u.key);
        if (b != old_members.end() && b->key == u.key) {
            merge(b->value, std::move(u.value));
        } else {
            ++added;
        }
    }
    if (added == 0) {
        return;
    }

    Object::Members merged;
    merged.reserve(old_members.size() + added);
    b = old_members.begin();
    for (Member& u : new_members) {
        while (b != old_members.end() && b->key < u.key) {
            merged.push_back(std::move(*b++));
        }
        if (b != old_members.end() && b->key == u.key) {
            merged.push_back(std::move(*b++));  // merged above
        } else {
            // A member the base lacks starts as null, and merging anything into
            // null replaces it.
            merged.push_back(std::move(u));
        }
    }
    while (b != old_members.end()) {
        merged.push_back(std::move(*b++));
    }
    old_members = std::move(merged);
}

// An array that updates keep extending (race control's messages, say) grows
// geometrically: reserving just what one update adds would move the whole
// array at every update, quadratic over a session.
void append(Array& base, Array&& update) {
    const std::size_t needed = base.size() + update.size();
    if (needed > base.capacity()) {
        base.reserve(std::max(needed, 2 * base.capacity()));
    }
    for (Value& element : update) {
        base.push_back(std::move(element));
    }
}

void merge_indexed(Array& base, Object&& update) {
    for (Member& u : update.members()) {
        const auto index = index_key(u.key);
        if (!index) {
            continue;
        }
        if (*index < base.size()) {
            merge(base[static_cast<std::size_t>(*index)], std::move(u.value));
        } else {
            base.push_back(std::move(u.value));
        }
    }
}

}  // namespace

void merge(Value& base, Value&& update) {
    if (Object* b = base.if_object()) {
        if (Object* u = update.if_object()) {
            merge_objects(*b, std::move(*u));
            return;
        }
    } else if (Array* b = base.if_array()) {
        if (Array* u = update.if_array()) {
            append(*b, std::move(*u));
            return;
        }
        if (Object* u = update.if_object()) {
            merge_indexed(*b, std::move(*u));
            return;
        }
    }
    base = std::move(update);
}

}  // namespace data
