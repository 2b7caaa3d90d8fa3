// What the runtime keeps of the machine: pools bounded whatever the
// processor count, and the heap a burst of connections freed given back.

#include "runtime/cpus.hpp"
#include "runtime/heap_return.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaline {
namespace {

struct PoolCase {
    const char* name;
    unsigned cpus;  // the CPUs the thread may run on, at most those the machine has
    unsigned at_least;
    unsigned at_most;
    unsigned expected;  // with `cpus` CPUs
};

class PoolSize : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolSize, FollowsTheUsableCpusWithinItsBounds) {
    const auto& param = GetParam();
    const unsigned available = usable_cpu_count();
    const unsigned cpus = std::min(param.cpus, available);
    unsigned got = 0;
    // Narrowed on a thread of its own, so the test's own affinity stays.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        unsigned kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &narrowed);
                ++kept;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        got = pool_size(param.at_least, param.at_most);
    }).join();
    EXPECT_EQ(got, std::clamp(cpus, param.at_least, std::max(param.at_least, param.at_most)));
    if (cpus == param.cpus) {
        EXPECT_EQ(got, param.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cpus, PoolSize,
    ::testing::Values(PoolCase{"OneCpuGetsTheFloor", 1, 2, 4, 2}, PoolCase{"ThreeCpusThree", 3, 2, 4, 3},
                      PoolCase{"ManyCpusStopAtTheCap", 1024, 2, 4, 4}, PoolCase{"AFixedSize", 1024, 4, 4, 4},
                      PoolCase{"ACapBelowTheFloorIsTheFloor", 1, 3, 1, 3}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// 64 MB of small blocks freed under one still in use: the heap's top stays,
// so only a return gives the pages back.
struct FreedBurst {
    std::unique_ptr<char[]> pin;
    FreedBurst() {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 64 * 1024; ++i) {
            blocks.emplace_back(new char[1000]);
            std::fill_n(blocks.back().get(), 1000, char(i));
            // Kept from the optimiser, which may drop a new and delete pair.
            asm volatile("" : : "r"(blocks.back().get()) : "memory");
        }
        pin.reset(new char[1000]);
        asm volatile("" : : "r"(pin.get()) : "memory");
    }
};

TEST(HeapReturn, ClosedConnectionsGiveTheFreedHeapBackOnceTheyStop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
    FreedBurst burst;
    const long before = resident_kb();
    boost::asio::io_context io;
    for (int i = 0; i < 3; ++i) connection_closed(io.get_executor());
    EXPECT_GT(resident_kb(), before - 8 * 1024) << "given back at the close itself";
    io.run();
    const long after = resident_kb();
    EXPECT_LT(after, before - 32 * 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
}  // namespace tessaline
