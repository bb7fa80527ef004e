// The reason a failure gives for itself, for a log line.
#pragma once

#include "result/describe.hpp"

namespace live {

using result::describe;

}  // namespace live
