/*
 * Raises the soft descriptor limit and reports it as a finite number: 1024 when it cannot be read,
 * 2^20 when unlimited, the old limit when raising fails.
 */
#include "descriptor_limit.hpp"

#include <sys/resource.h>

namespace live {

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

}  // namespace live
