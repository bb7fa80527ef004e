/*
 * Splits a process's resident memory by kind of mapping in one pass over smaps. A mapping's header
 * line selects a total, and the Rss line after it is added there, so line order matters.
 */
#include "memory_map.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace memory_bench {

MemoryMap read_memory_map(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    MemoryMap map;
    std::size_t* current = &map.other;
    std::string line;
    while (std::getline(smaps, line)) {
        // A mapping's first line: "start-end perms offset dev inode [path]";
        // its fields follow as "Name: value kB".
        const std::size_t colon = line.find(':');
        const std::size_t blank = line.find(' ');
        // A header has a colon too, in a device number such as 08:01, but a blank precedes it; in
        // "Rss: 12 kB" the colon comes first.
        if (colon == std::string::npos || (blank != std::string::npos && blank < colon)) {
            std::size_t field = 0;
            std::size_t at = 0;
            // Five hops lead from the address range to the path; without a path, at ends as npos.
            while (field < 5 && at != std::string::npos) {
                at = line.find_first_not_of(' ', line.find(' ', at));
                ++field;
            }
            const std::string path = at == std::string::npos ? std::string() : line.substr(at);
            if (path == "[heap]") {
                current = &map.heap;
            } else if (path.empty()) {
                current = &map.anonymous;
            } else if (path.front() == '/') {
                current = &map.files;
            } else {
                current = &map.other;
            }
            continue;
        }
        if (line.starts_with("Rss:")) {
            // strtoull skips the padding and stops at the unit, so 12 kB adds 12288.
            const std::size_t bytes =
                std::strtoull(line.c_str() + 4, nullptr, 10) * std::size_t{1024};
            *current += bytes;
            map.resident += bytes;
        }
    }
    return map;
}

}  // namespace memory_bench
