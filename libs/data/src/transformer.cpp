#include "data/transformer.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace data::transformer {

namespace {

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};

bool all_digits(std::string_view key) noexcept {
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

struct KeyCache::Table {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> entries;
};

KeyCache::KeyCache() : KeyCache(Limits{}) {}

KeyCache::KeyCache(Limits limits) : limits_(limits), table_(std::make_unique<Table>()) {}

KeyCache::~KeyCache() = default;

KeyCache& KeyCache::shared() {
    // Never destroyed: worker threads may still convert keys while the process exits.
    static KeyCache* const cache = new KeyCache();
    return *cache;
}

bool KeyCache::stores(std::string_view key) const noexcept {
    return limits_.max_entries > 0 && !key.empty() && key.size() <= limits_.max_key_bytes &&
           !all_digits(key);
}

void KeyCache::convert(std::string_view key, std::string& out) {
    if (!stores(key)) {
        if (all_digits(key)) {
            // A digit key is its own conversion; key may already be out.
            if (key.data() != out.data() || key.size() != out.size()) {
                out.assign(key);
            }
        } else {
            out = to_camel_case_uncached(key);
        }
        return;
    }
    if (find(key, out)) {
        return;
    }
    std::string converted = to_camel_case_uncached(key);
    remember(key, converted);
    out = std::move(converted);
}

bool KeyCache::find(std::string_view key, std::string& out) const {
    std::shared_lock lock(table_->mutex);
    const auto it = table_->entries.find(key);
    if (it == table_->entries.end()) {
        return false;
    }
    // key is not read again, so assigning over the string it views is fine.
    out.assign(it->second);
    return true;
}

void KeyCache::remember(std::string_view key, const std::string& converted) {
    std::unique_lock lock(table_->mutex);
    auto& entries = table_->entries;
    if (entries.size() >= limits_.max_entries && entries.find(key) == entries.end()) {
        entries.clear();
    }
    entries.try_emplace(std::string(key), converted);
}

std::size_t KeyCache::size() const {
    std::shared_lock lock(table_->mutex);
    return table_->entries.size();
}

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
