// Rewrites object keys into lower camel case ("DriverList" -> "driverList").
//
// Words are found as follows: the text is split into pieces at every character
// that is not alphanumeric (Unicode Alphabetic, or general category Nd, Nl or
// No); each piece is split into words where a lowercase character (or an uncased
// one that continues a lowercase run) is followed by an uppercase one
// ("racingNumber" -> racing|Number), and before the last capital of an uppercase
// run that is followed by a lowercase letter ("GPSTime" -> GPS|Time). The first
// word is lowercased, every later word gets its first character uppercased and
// the rest lowercased, with the default full case mappings of Unicode (no locale
// rules; "ß" uppercases to "SS"). A capital sigma lowercases to the final form
// when it is the last character of the text being lowercased, to the small form
// everywhere else.
//
// Input is UTF-8. Bytes that do not form valid UTF-8 are read as U+FFFD, which
// is not alphanumeric, so they separate words and never reach the output.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "data/value.hpp"

namespace data::transformer {

// Remembers converted keys. The upstream repeats a few hundred keys for ever,
// so after a short warm-up every key is a lookup instead of a conversion.
//
// Keys that are all ASCII digits (array-like indexes such as "0".."N" or car
// numbers) convert to themselves and are never stored: they would otherwise
// fill the cache with an ever-growing range. Keys longer than max_key_bytes
// are converted each time. Once max_entries keys are stored the cache stops
// storing: later new keys are converted each time. Entries are never removed
// while the cache lives, which bounds its memory and lets lookups go without
// a lock.
//
// Safe to use from several threads at once; a lookup takes no lock and
// allocates nothing beyond what out needs to hold the result.
class KeyCache {
  public:
    struct Limits {
        std::size_t max_entries = 4096;  // at most 2^24
        std::size_t max_key_bytes = 64;
    };

    KeyCache();
    explicit KeyCache(Limits limits);
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // Sets out to the lower camel case form of key, from the cache when it is
    // there, otherwise converting it and remembering the result. key may view
    // out itself.
    void convert(std::string_view key, std::string& out);

    // Sets out to the remembered form of key and returns true, or returns false
    // and leaves out alone when key is not stored.
    bool find(std::string_view key, std::string& out) const;

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] const Limits& limits() const noexcept { return limits_; }

    // The cache behind to_camel_case and transform.
    static KeyCache& shared();

  private:
    struct Table;

    [[nodiscard]] bool stores(std::string_view key) const noexcept;
    void remember(std::string_view key, const std::string& converted);

    Limits limits_;
    std::unique_ptr<Table> table_;
};

// The lower camel case form of text, computed every time without a cache.
[[nodiscard]] std::string to_camel_case_uncached(std::string_view text);

// The lower camel case form of text, through the shared key cache.
[[nodiscard]] std::string to_camel_case(std::string_view text);

// Rewrites, in place, the key of every object inside value (value itself
// included) into lower camel case and drops every member whose key is exactly
// "_kf". When several keys of one object share a converted form, the member
// whose old key is last in byte order wins. Arrays are entered with their
// elements kept in place; scalars, string values included, are left alone.
// Values are moved, never copied.
void transform(Value& value);
void transform(Value& value, KeyCache& cache);

}  // namespace data::transformer

namespace data {
using transformer::to_camel_case;
using transformer::transform;
}  // namespace data
