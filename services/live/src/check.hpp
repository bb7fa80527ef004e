// `live --check`: reads the configuration exactly as a start does (the .env
// file, then the environment), shows what a start would run with, names every
// problem with its variable and value, and binds, connects and starts nothing.
#pragma once

#include <cstdio>

namespace live {

// Writes the configuration to out and the problems and warnings to err; 0
// when nothing stands in the way of a start that can be told without binding
// (a busy port shows only then), 1 otherwise.
[[nodiscard]] int run_check(std::FILE* out, std::FILE* err);

}  // namespace live
