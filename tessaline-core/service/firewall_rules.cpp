/*
 * Turns a program path and a port into netsh argument lists and runs them in order through the
 * firewall it is given. Adding starts with a delete of the same name, because netsh would
 * otherwise keep an old rule beside the new one.
 */
#include "service/firewall_rules.hpp"

#include "logging/logging.hpp"
#include "update/install_layout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessaline {
namespace {

const Logger& firewall_log() {
    static const Logger logger = log_target("tessaline_core::service::firewall");
    return logger;
}

// Matches by name alone, so a rule left by an earlier program path or port goes too.
std::vector<std::string> delete_rule(std::string_view name) {
    return {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", name)};
}

std::vector<std::string> add_rule(std::string_view name, const std::filesystem::path& program, std::string_view protocol,
                                  std::string_view port) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            fmt::format("name={}", name),
            "dir=in",
            "action=allow",
            fmt::format("program={}", program.string()),
            fmt::format("protocol={}", protocol),
            fmt::format("localport={}", port),
            "enable=yes"};
}

void run_all(platform::Firewall& firewall, const std::vector<std::vector<std::string>>& commands) {
    for (const auto& args : commands) {
        if (!firewall.binds_rules_to_programs()) {
            firewall_log()->debug("the firewall binds no rule to a program; left as it is: {}", fmt::join(args, " "));
            // The result is dropped because netsh reports a failure when there is no rule to
            // delete, as on a first install, and the add after it must still run.
            continue;
        }
        (void)firewall.netsh(args);
    }
}

}  // namespace

std::filesystem::path firewall_program_path(const std::filesystem::path& program) {
    // Only the folder is resolved, and the file name is put back unchanged. If the folder cannot
    // be resolved, the path comes back as it was given.
    const auto stable = update::stable_program_path(program);
    if (stable.has_filename() && stable.has_parent_path()) {
        if (auto target = update::absolute_path(stable.parent_path())) return *target / stable.filename();
    }
    return program;
}

std::vector<std::vector<std::string>> firewall_rule_commands(const std::filesystem::path& program, std::uint16_t port) {
    // mDNS has the fixed port 5353, so only the TCP rule follows the port argument.
    return {delete_rule(kTcpRuleName), add_rule(kTcpRuleName, program, "tcp", std::to_string(port)),
            delete_rule(kMdnsRuleName), add_rule(kMdnsRuleName, program, "udp", "5353")};
}

void add_firewall_rules(platform::Firewall& firewall, const std::filesystem::path& program, std::uint16_t port) {
    run_all(firewall, firewall_rule_commands(program, port));
}

void remove_firewall_rules(platform::Firewall& firewall) {
    run_all(firewall, {delete_rule(kTcpRuleName), delete_rule(kMdnsRuleName)});
}

}  // namespace tessaline
