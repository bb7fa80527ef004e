#include "feed/state_patch.hpp"

#include <string>

#include "data/merge.hpp"

namespace live::feed {

namespace {

// The digits of `index`, zero-padded to `width`: index keys of one update in
// byte order are then in numeric order, which is the order merge applies
// them in, so entries appended after the last one land in their places.
std::string index_key(std::size_t index, std::size_t width) {
    std::string digits = std::to_string(index);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

std::optional<data::Value> diff(const data::Value& before, const data::Value& after);

std::optional<data::Value> diff_objects(const data::Object& before, const data::Object& after) {
    data::Object patch;
    for (const data::Member& member : before) {
        if (!after.contains(member.key)) {
            return std::nullopt;  // a member is gone
        }
    }
    for (const data::Member& member : after) {
        const data::Value* old = before.find(member.key);
        if (old == nullptr) {
            patch.insert_or_assign(member.key, member.value);
            continue;
        }
        if (*old == member.value) {
            continue;
        }
        std::optional<data::Value> changed = diff(*old, member.value);
        if (!changed) {
            return std::nullopt;
        }
        patch.insert_or_assign(member.key, std::move(*changed));
    }
    return data::Value(std::move(patch));
}

std::optional<data::Value> diff_arrays(const data::Array& before, const data::Array& after) {
    if (after.size() < before.size()) {
        return std::nullopt;  // an entry is gone
    }
    bool changed_in_place = false;
    for (std::size_t i = 0; i < before.size() && !changed_in_place; ++i) {
        changed_in_place = !(before[i] == after[i]);
    }
    if (!changed_in_place) {
        // Only appended entries: an array update appends them in order.
        return data::Value(
            data::Array(after.begin() + static_cast<long>(before.size()), after.end()));
    }
    const std::size_t width = std::to_string(after.size() - 1).size();
    data::Object patch;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (i >= before.size()) {
            patch.insert_or_assign(index_key(i, width), after[i]);
            continue;
        }
        if (before[i] == after[i]) {
            continue;
        }
        std::optional<data::Value> entry = diff(before[i], after[i]);
        if (!entry) {
            return std::nullopt;
        }
        patch.insert_or_assign(index_key(i, width), std::move(*entry));
    }
    return data::Value(std::move(patch));
}

std::optional<data::Value> diff(const data::Value& before, const data::Value& after) {
    if (const data::Object* old = before.if_object()) {
        if (const data::Object* now = after.if_object()) {
            return diff_objects(*old, *now);
        }
    }
    if (const data::Array* old = before.if_array()) {
        if (const data::Array* now = after.if_array()) {
            return diff_arrays(*old, *now);
        }
        if (after.is_object()) {
            return std::nullopt;  // merged into an array, an object addresses its entries
        }
    }
    // Any other pair: the update replaces the value.
    return after;
}

}  // namespace

std::optional<data::Value> state_patch(const data::Value& before, const data::Value& after) {
    std::optional<data::Value> patch = diff(before, after);
    if (!patch) {
        return std::nullopt;
    }
    // Checked, not trusted: the merge rules decide what the clients fold.
    data::Value merged = before;
    data::merge(merged, data::Value(*patch));
    if (!(merged == after)) {
        return std::nullopt;
    }
    return patch;
}

}  // namespace live::feed
