// Any bytes as a .env file: every assignment has a valid name, and loading
// stops at the first malformed line, so what a text gives is the start of
// what the same text followed by more lines gives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env/dotenv.hpp"
#include "fuzz_support.hpp"

namespace {

bool valid_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<env::Assignment> assignments = env::parse_dotenv(text);
    for (const env::Assignment& a : assignments) {
        fuzz::check(valid_name(a.name), "an assignment with an invalid name");
    }
    const std::vector<env::Assignment> longer =
        env::parse_dotenv(std::string(text) + "\nFUZZ_MORE=1\n");
    fuzz::check(longer.size() >= assignments.size(), "more lines gave fewer assignments");
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        fuzz::check(longer[i] == assignments[i], "more lines changed an earlier assignment");
    }
    return 0;
}
