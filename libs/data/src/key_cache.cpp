// The key cache: an insert-only open-addressing table. Entries are immutable
// and live as long as the cache, and each slot is published with a release
// store, so a lookup reads without any lock and never waits for a writer.
#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>

#include "data/transformer.hpp"

namespace data::transformer {

namespace {

struct Entry {
    std::size_t hash;
    std::string key;
    std::string value;
};

std::size_t hash_key(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
}

bool all_digits(std::string_view key) noexcept {
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct KeyCache::Table {
    // At most half the slots are ever used, so probe runs stay short and every
    // probe sequence meets an empty slot.
    explicit Table(std::size_t max_entries)
        : mask(std::bit_ceil(max_entries * 2) - 1),
          slots(std::make_unique<std::atomic<const Entry*>[]>(mask + 1)) {}

    ~Table() {
        for (std::size_t i = 0; i <= mask; ++i) {
            delete slots[i].load(std::memory_order_relaxed);
        }
    }

    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The entry of key, or null. Safe while other threads insert.
    [[nodiscard]] const Entry* find(std::string_view key, std::size_t hash) const noexcept {
        std::size_t i = hash & mask;
        for (std::size_t probe = 0; probe <= mask; ++probe) {
            const Entry* entry = slots[i].load(std::memory_order_acquire);
            if (entry == nullptr) {
                return nullptr;
            }
            if (entry->hash == hash && entry->key == key) {
                return entry;
            }
            i = (i + 1) & mask;
        }
        return nullptr;
    }

    const std::size_t mask;
    const std::unique_ptr<std::atomic<const Entry*>[]> slots;
    std::atomic<std::size_t> count{0};
    std::mutex insert_mutex;
};

KeyCache::KeyCache() : KeyCache(Limits{}) {}

KeyCache::KeyCache(Limits limits)
    : limits_{std::min<std::size_t>(limits.max_entries, std::size_t{1} << 24),
              limits.max_key_bytes},
      table_(limits_.max_entries > 0 ? std::make_unique<Table>(limits_.max_entries) : nullptr) {}

KeyCache::~KeyCache() = default;

KeyCache& KeyCache::shared() {
    // Never destroyed: worker threads may still convert keys while the process exits.
    static KeyCache* const cache = new KeyCache();
    return *cache;
}

bool KeyCache::stores(std::string_view key) const noexcept {
    return table_ != nullptr && !key.empty() && key.size() <= limits_.max_key_bytes &&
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
    if (table_ == nullptr) {
        return false;
    }
    const Entry* entry = table_->find(key, hash_key(key));
    if (entry == nullptr) {
        return false;
    }
    // key is not read again, so assigning over the string it views is fine.
    out.assign(entry->value);
    return true;
}

void KeyCache::remember(std::string_view key, const std::string& converted) {
    Table& table = *table_;
    const std::size_t hash = hash_key(key);
    std::lock_guard lock(table.insert_mutex);
    if (table.count.load(std::memory_order_relaxed) >= limits_.max_entries) {
        return;
    }
    std::size_t i = hash & table.mask;
    for (std::size_t probe = 0; probe <= table.mask; ++probe) {
        const Entry* entry = table.slots[i].load(std::memory_order_relaxed);
        if (entry == nullptr) {
            auto fresh = std::make_unique<Entry>(Entry{hash, std::string(key), converted});
            table.slots[i].store(fresh.release(), std::memory_order_release);
            table.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (entry->hash == hash && entry->key == key) {
            return;  // another thread stored it first
        }
        i = (i + 1) & table.mask;
    }
}

std::size_t KeyCache::size() const {
    return table_ != nullptr ? table_->count.load(std::memory_order_relaxed) : 0;
}

}  // namespace data::transformer
