// Two JSON texts separated by the first NUL byte (which no JSON text holds):
// a base and an update. When both read, the update is merged into the base;
// the result keeps every object's keys sorted and unique, loses no key that
// either side had, and writes as JSON that reads back to the same value (so
// merging never nests deeper than the reader accepts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/json.hpp"
#include "data/merge.hpp"
#include "fuzz_support.hpp"
#include "fuzz_values.hpp"

namespace {

// Where base and update are both objects, the result is an object holding
// the keys of both, checked down every path where both sides are objects.
void check_keys_kept(const data::Value& base, const data::Value& update,
                     const data::Value& result) {
    const data::Object* b = base.if_object();
    const data::Object* u = update.if_object();
    if (b == nullptr || u == nullptr) {
        return;
    }
    const data::Object* r = result.if_object();
    fuzz::check(r != nullptr, "object merged into object is no object");
    for (const data::Member& member : *b) {
        fuzz::check(r->contains(member.key), "a key of the base was lost");
    }
    for (const data::Member& member : *u) {
        const data::Value* merged = r->find(member.key);
        fuzz::check(merged != nullptr, "a key of the update was lost");
        if (const data::Value* before = b->find(member.key)) {
            check_keys_kept(*before, member.value, *merged);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const std::size_t split = text.find('\0');
    if (split == std::string_view::npos) {
        return 0;
    }
    const auto base = data::read_json(text.substr(0, split));
    const auto update = data::read_json(text.substr(split + 1));
    if (!base || !update) {
        return 0;
    }

    data::Value result = *base;
    data::merge(result, data::Value(*update));

    fuzz::check(fuzz::keys_sorted_and_unique(result), "keys not sorted and unique");
    check_keys_kept(*base, *update, result);
    if (base->is_array() && update->is_array()) {
        fuzz::check(result.is_array() && result.as_array().size() ==
                                             base->as_array().size() + update->as_array().size(),
                    "array update not appended");
    }
    const std::string written = data::to_json(result);
    const auto again = data::read_json(written);
    fuzz::check(again.has_value(), "merged value does not read back");
    fuzz::check(*again == result, "merged value reads back different");
    return 0;
}
