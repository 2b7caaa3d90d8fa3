#pragma once
// How many threads the runtime's pools can keep busy.

namespace tessaline {

// The CPUs this process may run on (its affinity mask, which `taskset`, a
// container's cpuset or a service manager may narrow), at least 1. Counting
// the machine's CPUs instead would start threads that only take turns.
unsigned usable_cpu_count();

// A pool's size: the usable CPUs within [at_least, at_most]. Bounded above
// so that an idle server on a machine with many processors keeps a few
// threads, not a few per processor.
unsigned pool_size(unsigned at_least, unsigned at_most);

// The I/O runtime's threads at most: enough to serve a few apps and a burst
// of requests on a small board; more only add idle threads and their heap
// arenas.
inline constexpr unsigned kMostIoThreads = 4;

}  // namespace tessaline
