/*
 * Combines fixed tables of numbers, names and teams into twenty entrants. The list is built on the
 * first call of entrants() and then shared by reference. Nothing here is drawn at random, so an
 * index stands for the same driver in each run.
 */
#include "entrants.hpp"

#include <cstddef>

namespace replay {
namespace {

constexpr const char* numbers[20] = {"1",  "11", "44", "63", "16", "55", "4",  "81", "14", "18",
                                     "10", "31", "23", "2",  "22", "3",  "77", "24", "20", "27"};
constexpr const char* first_names[20] = {"Aron", "Bela", "Cato", "Dario", "Emil", "Fynn", "Gael",
                                         "Hugo", "Ivo",  "Jari", "Kian",  "Levi", "Milo", "Noah",
                                         "Otto", "Pio",  "Quin", "Remy",  "Sami", "Timo"};
constexpr const char* last_names[20] = {
    "Adler", "Brandt", "Costa",  "Duval", "Eriksen", "Falk",  "Garcia", "Holm",  "Ito",   "Jensen",
    "Kovac", "Lind",   "Moreau", "Novak", "Olsen",   "Petit", "Quist",  "Rossi", "Silva", "Tanaka"};
struct Team {
    const char* name;
    const char* colour;
};
constexpr Team teams[10] = {
    {"Aurora Racing", "F58020"},  {"Borealis Racing", "2B6CD8"}, {"Cobalt Racing", "1FC7B5"},
    {"Dynamo Racing", "D7263D"},  {"Ember Racing", "2E9E5B"},    {"Falcon Racing", "F06FB0"},
    {"Granite Racing", "9AA3AD"}, {"Helix Racing", "6F7CFF"},    {"Ion Racing", "37B8F0"},
    {"Jade Racing", "8BD346"},
};

std::array<Entrant, 20> make_entrants() {
    std::array<Entrant, 20> field;
    for (std::size_t i = 0; i < field.size(); ++i) {
        Entrant& e = field[i];
        e.number = numbers[i];
        e.first_name = first_names[i];
        // 7 and 20 share no factor, so the step visits each last name once: i = 3 takes entry 21 %
        // 20 = 1, "Brandt". The last names all begin with different letters, which keeps the tla
        // values distinct too.
        e.last_name = last_names[(i * 7) % 20];
        e.tla = e.last_name.substr(0, 3);
        for (char& c : e.tla) {
            c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        }
        // Integer division gives neighbours the same team: 0 and 1 get team 0, 18 and 19 get team
        // 9. The order of the numbers table therefore decides who drives together.
        e.team = teams[i / 2].name;
        e.colour = teams[i / 2].colour;
    }
    return field;
}

}  // namespace

const std::array<Entrant, 20>& entrants() {
    static const std::array<Entrant, 20> field = make_entrants();
    return field;
}

}  // namespace replay
