// Any bytes as an object key: the lower camel case form is valid UTF-8 and the
// same whether it is computed afresh, taken from the shared cache (first and
// second lookup), or converted in place through a small cache of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "data/transformer.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace transformer = data::transformer;
    const std::string_view key(reinterpret_cast<const char*>(data), size);

    const std::string fresh = transformer::to_camel_case_uncached(key);
    fuzz::check(fuzz::is_utf8(fresh), "converted key is not valid UTF-8");
    fuzz::check(transformer::to_camel_case(key) == fresh, "first cached conversion differs");
    fuzz::check(transformer::to_camel_case(key) == fresh, "second cached conversion differs");

    // A cache that fills after a few keys, converting a key that views its
    // own output string.
    static transformer::KeyCache small(transformer::KeyCache::Limits{8, 16});
    std::string in_place(key);
    small.convert(in_place, in_place);
    fuzz::check(in_place == fresh, "in-place conversion differs");
    std::string again;
    if (small.find(key, again)) {
        fuzz::check(again == fresh, "stored conversion differs");
    }
    return 0;
}
