#pragma once
// A count the machine or an app gives as a double (a report's free bytes, a
// grid's points), as the unsigned count the code keeps: past the largest it
// stays the largest, and what is no number counts as past it.

#include <cstdint>
#include <limits>

namespace tessaline::machine {

inline std::uint64_t saturating_count(double count) {
    if (!(count < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(count);
}

}  // namespace tessaline::machine
