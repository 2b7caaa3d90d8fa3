/*
 * Finds out which system service a process runs under by scanning control-group text, and adds
 * what the kernel says of its parent and effective user. The parser works on text alone, while
 * process_standing reads the whole file and hands it over. A file that cannot be opened leaves the
 * unit absent but still fills in the other two answers.
 */
#include "platform/system_unit.hpp"

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace tessaline::platform {

std::optional<std::string> system_unit_of(std::string_view cgroup_text) {
    while (!cgroup_text.empty()) {
        auto end = cgroup_text.find('\n');
        auto line = cgroup_text.substr(0, end);
        cgroup_text = end == std::string_view::npos ? std::string_view{} : cgroup_text.substr(end + 1);
        // "0::/system.slice/x.service" (unified) or "1:name=systemd:/system.slice/x.service"
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        // Splits at the first two colons only, so a colon further on stays part of the path.
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        auto controllers = line.substr(first + 1, second - first - 1);
        if (!controllers.empty() && controllers != "name=systemd") continue;
        auto path = line.substr(second + 1);
        constexpr std::string_view kSystemSlice = "/system.slice/";
        if (!path.starts_with(kSystemSlice)) continue;
        auto unit = path.substr(kSystemSlice.size());
        // A deeper path such as "/system.slice/x.service/sub" leaves "x.service/sub", whose slash
        // rules it out.
        if (unit.empty() || unit.find('/') != std::string_view::npos || !unit.ends_with(".service")) continue;
        return std::string(unit);
    }
    return std::nullopt;
}

ProcessStanding process_standing(const std::filesystem::path& cgroup_file) {
    ProcessStanding standing;
    std::ifstream in(cgroup_file, std::ios::binary);
    if (in) standing.system_unit = system_unit_of(std::string((std::istreambuf_iterator<char>(in)), {}));
    standing.parent_is_init = ::getppid() == 1;
    standing.is_root = ::geteuid() == 0;
    return standing;
}

}  // namespace tessaline::platform
