#pragma once
// The server's two inbound firewall rules, bound to its program file, where
// the system's firewall binds rules to programs.

#include "platform/system_tools.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaline {

inline constexpr std::string_view kTcpRuleName = "Tessaline Server (TCP)";
inline constexpr std::string_view kMdnsRuleName = "Tessaline Server (mDNS)";

// The file the rules name: through the install's "current" link, the file
// in the version folder it points to.
std::filesystem::path firewall_program_path(const std::filesystem::path& program);

// delete TCP, add TCP, delete mDNS, add mDNS: the netsh argument lists.
std::vector<std::vector<std::string>> firewall_rule_commands(const std::filesystem::path& program, std::uint16_t port);

// Never fail: a rule that cannot be changed is left as it is. Where the
// firewall binds no rules to programs nothing is changed, and what was asked
// is logged at DEBUG.
void add_firewall_rules(platform::Firewall& firewall, const std::filesystem::path& program, std::uint16_t port);
void remove_firewall_rules(platform::Firewall& firewall);

}  // namespace tessaline
