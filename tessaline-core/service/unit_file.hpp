#pragma once
// The systemd unit of the server: its name, its text, and the quoting of
// the command line in it.

#include "options/service_arguments.hpp"
#include "error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline {

inline constexpr std::string_view kServiceName = "Tessaline";
inline constexpr std::string_view kServiceUnit = "tessaline.service";
inline constexpr std::string_view kServiceDisplayName = "Tessaline server";
inline constexpr std::string_view kServiceDescription =
    "Lets the Tessaline app drive the machine connected to this computer.";

// One element of ExecStart as systemd reads it back unchanged: in double
// quotes (with backslash and double quote escaped) when it is empty or holds
// white space, a quote or a backslash; every "%" doubled (no expansion) and
// every "$" doubled (no variable).
std::string exec_start_word(std::string_view element);

// The unit file: the program, "service" and the service arguments as its
// ExecStart. A value with a line break or another control character would
// change what root runs, so it is refused:
// "cannot write {unit_path}: {value} holds a control character".
[[nodiscard]] Result<std::string> service_unit_text(const ServiceCommandLine& line,
                                                    const std::filesystem::path& unit_path);

}  // namespace tessaline
