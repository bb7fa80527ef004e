// The field of the generated session: 20 drivers, two to a team.
#pragma once

#include <array>
#include <string>

namespace replay {

struct Entrant {
    std::string number;  // the racing number, also the driver's key in every topic
    std::string first_name;
    std::string last_name;
    std::string tla;  // three letters for timing screens
    std::string team;
    std::string colour;  // the team's colour, six hexadecimal digits
};

[[nodiscard]] const std::array<Entrant, 20>& entrants();

}  // namespace replay
