/*
 * Produces a recording from a seed and a duration, leaving the generator's other options at their
 * defaults.
 */
#include "test_support/generated_session.hpp"

#include "replay/generate.hpp"

namespace live::test {

replay::Recording generated_session(std::uint64_t seed, std::chrono::seconds duration) {
    replay::GenerateOptions options;
    options.seed = seed;
    options.duration = duration;
    return replay::generate_session(options);
}

}  // namespace live::test
