#include "data/merge.hpp"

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

void merge_objects(Object& base, Object&& update) {
    Object::Members& old_members = base.members();
    Object::Members& new_members = update.members();

    // Members of a patch usually exist already: merge those in place and only
    // rebuild the member list when keys are added.
    std::size_t added = 0;
    auto b = old_members.begin();
    for (const Member& u : new_members) {
        while (b != old_members.end() && b->key < u.key) {
            ++b;
        }
        if (b == old_members.end() || b->key != u.key) {
            ++added;
        }
    }

    if (added == 0) {
        b = old_members.begin();
        for (Member& u : new_members) {
            while (b->key < u.key) {
                ++b;
            }
            merge(b->value, std::move(u.value));
        }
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
            merge(b->value, std::move(u.value));
            merged.push_back(std::move(*b++));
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
            b->reserve(b->size() + u->size());
            for (Value& element : *u) {
                b->push_back(std::move(element));
            }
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
