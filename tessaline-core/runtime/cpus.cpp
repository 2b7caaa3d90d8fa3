/*
 * Sizes thread pools from the process's CPU mask, or from the hardware count if reading it fails.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tessaline {

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned pool_size(unsigned at_least, unsigned at_most) {
    // Clamp is undefined with crossed bounds, so at_least wins: (4, 2) gives 4.
    return std::clamp(usable_cpu_count(), at_least, std::max(at_least, at_most));
}

}  // namespace tessaline
