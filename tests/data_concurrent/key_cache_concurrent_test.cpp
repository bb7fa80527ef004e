// The key cache shared by threads that convert keys at the same time.
#include <gtest/gtest.h>

#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "data/transformer.hpp"

namespace data::transformer {
namespace {

constexpr int thread_count = 4;
constexpr int rounds = 300;

const std::vector<std::string>& sample_keys() {
    // Built once, on the first call, and never changed afterwards, so threads may read it through
    // the returned reference without a lock. The last key has 104 bytes, over the 64 that the
    // small cache below sets as max_key_bytes.
    static const std::vector<std::string> keys = {
        "DriverList",
        "TimingData",
        "GPSTime",
        "CarData.z",
        "RacingNumber",
        "_deleted",
        "Sector1Time",
        "TopTLA",
        "44",
        "0",
        "a_\u00DFb",
        "\u039F\u0394\u039F\u03A3.\u039F\u0394\u039F\u03A3",
        "Car\u00A0Data",
        "x_\u01C5x",
        "AbCD",
        "NumberOfLaps",
        "Lap1.5",
        "kebab-case",
        "TeamRadio",
        "SessionInfo",
        "Status",
        "Utc",
        std::string(100, 'K') + "Long",
    };
    return keys;
}

// Runs body(thread_index) on thread_count threads released together, and
// returns the number of wrong results each thread reported.
template <class Body>
std::vector<int> run_together(Body body) {
    // Sized before any thread starts and never resized. Each thread writes only its own element,
    // and the caller reads them after the joins, so no lock is needed.
    std::vector<int> wrong(thread_count, 0);
    // The last thread to arrive releases the others. Without the latch, the first thread could
    // fill the cache before the next one had even started.
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // The index is captured by value because the loop goes on changing t. The rest is captured
        // by reference, which holds because every thread is joined before this function returns.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            wrong[t] = body(t);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return wrong;
}

TEST(KeyCacheConcurrentTest, SmallCacheFilledUnderContentionStillConvertsCorrectly) {
    const auto& keys = sample_keys();
    std::vector<std::string> expected;
    for (const auto& key : keys) {
        // Taken from the uncached conversion on one thread, so a wrong cache entry cannot also end
        // up in the expected results.
        expected.push_back(to_camel_case_uncached(key));
    }
    // Fewer entries than distinct keys: threads race to fill the table, and
    // the keys left out are converted anew every time.
    KeyCache cache(KeyCache::Limits{.max_entries = 8, .max_key_bytes = 64});

    const auto wrong = run_together([&](int t) {
        int errors = 0;
        std::string out;
        for (int round = 0; round < rounds; ++round) {
            // With 23 keys the four threads start at indexes 0, 5, 10 and 15, so they compete with
            // different keys for the 8 entries. Each thread does 300 * 23 * 2 = 13,800
            // conversions.
            for (std::size_t k = 0; k < keys.size(); ++k) {
                // Each thread walks the keys from a different starting point.
                const std::size_t i = (k + static_cast<std::size_t>(t) * 5) % keys.size();
                cache.convert(keys[i], out);
                errors += out != expected[i];
                std::string in_place = keys[i];
                // Input and output are the same string here: the conversion must not overwrite the
                // key while it still needs to read it.
                cache.convert(in_place, in_place);
                errors += in_place != expected[i];
            }
        }
        return errors;
    });

    EXPECT_EQ(wrong, std::vector<int>(thread_count, 0));
    // The limit must hold even when several threads find room at the same moment and all try to
    // insert.
    EXPECT_LE(cache.size(), 8u);
}

TEST(KeyCacheConcurrentTest, TransformsThroughTheSharedCacheFromSeveralThreads) {
    const Value input = Object{
        {"_kf", true},
        {"Lines", Object{{"44", Object{{"GapToLeader", "+1.2"},
                                       {"Sectors", Array{Object{{"Value", "31.2"}}}}}},
                         {"1", Object{{"IntervalToPositionAhead",
                                       Object{{"Value", "+0.4"}, {"Catching", false}}}}}}},
        {"SessionInfo", Object{{"Meeting", Object{{"Name", "\u00D6sterreich"}, {"ΟΔΟΣ", 1}}}}},
    };
    Value expected = input;
    {
        // The reference result comes from a private cache that is gone before the threads start,
        // so this run leaves nothing behind for them in it.
        KeyCache reference_cache;
        transform(expected, reference_cache);
    }

    const auto wrong = run_together([&](int) {
        int errors = 0;
        for (int round = 0; round < rounds; ++round) {
            // The transform rewrites its argument, so each round needs a fresh copy; the threads
            // only ever read the common input.
            Value doc = input;
            transform(doc);
            errors += !(doc == expected);
        }
        return errors;
    });

    EXPECT_EQ(wrong, std::vector<int>(thread_count, 0));
}

}  // namespace
}  // namespace data::transformer
