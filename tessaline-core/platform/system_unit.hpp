#pragma once
// Whether this process is the main process of a system service unit, read
// from /proc: the unit of its control group, its parent and its user.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::platform {

// The system service unit ("tessaline.service") that a /proc/<pid>/cgroup
// text puts the process in; none for a user session, a slice or a scope.
std::optional<std::string> system_unit_of(std::string_view cgroup_text);

struct ProcessStanding {
    std::optional<std::string> system_unit;
    bool parent_is_init = false;  // started by the service manager itself
    bool is_root = false;
};

// This process's standing, its control group read from the given file.
ProcessStanding process_standing(const std::filesystem::path& cgroup_file = "/proc/self/cgroup");

}  // namespace tessaline::platform
