// The run's outcome: a few lines for a reader, then the same as a markdown
// table line (with its header), so that runs can be put side by side.
#pragma once

#include <string>
#include <vector>

#include "attacks.hpp"
#include "sampler.hpp"

namespace abuse {

struct Report {
    std::string what;   // the attack and its parameters
    std::string label;  // the build ("old", "new"), may be empty
    std::string live;   // the executable
    bool survived = false;
    Figures before;
    Figures peak;
    Figures after;
    std::string attacker_address;
    std::string bystander;
    std::string fresh_from_attacker;  // the answer to GET /api/health
    std::string fresh_from_bystander;
    Observations seen;
};

void print(const Report& report);

}  // namespace abuse
