// Where a process's resident memory sits, from /proc/<pid>/smaps: the main
// heap (glibc's main arena), anonymous mappings (the other threads' arenas,
// their stacks, large blocks mapped on their own), and the mapped files
// (the program and its libraries).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace memory_bench {

struct MemoryMap {
    std::size_t resident = 0;  // all mappings
    std::size_t heap = 0;      // [heap]
    std::size_t anonymous = 0;
    std::size_t files = 0;
    std::size_t other = 0;  // stacks, vdso and the like
};

// Nothing (all zero) once the process is gone.
[[nodiscard]] MemoryMap read_memory_map(pid_t pid);

}  // namespace memory_bench
