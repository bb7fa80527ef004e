// The process's limit on open descriptors, which bounds its connections.
#pragma once

#include <cstdint>

namespace live {

// Raises the soft descriptor limit to the hard one, so that as many clients
// as the system allows can connect; gives the limit now in force.
std::uint64_t raise_descriptor_limit();

}  // namespace live
