// Any byte string: the reader either refuses it or gives a value whose written
// text reads back to the same value and is written the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = data::read_json(text);
    if (!value) {
        return 0;
    }
    const std::string written = data::to_json(*value);
    auto again = data::read_json(written);
    if (!again || !(*again == *value) || data::to_json(*again) != written) {
        std::abort();
    }
    return 0;
}
