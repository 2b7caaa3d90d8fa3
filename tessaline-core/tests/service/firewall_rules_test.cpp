/*
 * Compares the firewall commands with exact argument lists, then runs them through recorded system
 * tools instead of the real netsh. The recorder keeps adding to one list, so the removal's calls
 * follow those of the add. The last test covers how a program path is resolved through the current
 * link, since a rule names one file in a version folder.
 */
#include "service/firewall_rules.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(FirewallRuleCommands, DeleteThenAddForTcpThenMdns) {
    EXPECT_EQ(firewall_rule_commands("/opt/t/versions/0.6.0/tessaline-app", 8000),
              (Commands{
                  {"advfirewall", "firewall", "delete", "rule", "name=Tessaline Server (TCP)"},
                  {"advfirewall", "firewall", "add", "rule", "name=Tessaline Server (TCP)", "dir=in", "action=allow",
                   "program=/opt/t/versions/0.6.0/tessaline-app", "protocol=tcp", "localport=8000", "enable=yes"},
                  {"advfirewall", "firewall", "delete", "rule", "name=Tessaline Server (mDNS)"},
                  {"advfirewall", "firewall", "add", "rule", "name=Tessaline Server (mDNS)", "dir=in", "action=allow",
                   "program=/opt/t/versions/0.6.0/tessaline-app", "protocol=udp", "localport=5353", "enable=yes"},
              }));
    // Index 1 is the TCP add and index 9 its localport argument, so the port follows the parameter
    // and is not fixed at 8000.
    EXPECT_EQ(firewall_rule_commands("/p", 9000)[1][9], "localport=9000");
}

TEST(AddFirewallRules, RunsTheFourCommandsInOrderAndIgnoresFailures) {
    platform::RecordingSystemTools tools;
    // Both TCP commands fail with exit code 1, and the two mDNS commands must still run.
    tools.script({{1, ""}, {1, ""}, {0, ""}, {0, ""}});
    add_firewall_rules(tools, "/p/tessaline-core", 8000);
    ASSERT_EQ(tools.calls_.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tools.calls_[i].program, "netsh");
        EXPECT_EQ(tools.calls_[i].args, firewall_rule_commands("/p/tessaline-core", 8000)[i]);
    }
    remove_firewall_rules(tools);
    ASSERT_EQ(tools.calls_.size(), 6u);
    // A delete ends with the rule's name and an add with enable=yes, so the last argument shows
    // that these are the deletes.
    EXPECT_EQ(tools.calls_[4].args.back(), "name=Tessaline Server (TCP)");
    EXPECT_EQ(tools.calls_[5].args.back(), "name=Tessaline Server (mDNS)");
}

TEST(AddFirewallRules, AFirewallWithoutProgramRulesIsLeftAsItIs) {
    // Nothing to observe but that it returns: it must not try to run netsh.
    add_firewall_rules(platform::system_firewall(), "/p/tessaline-core", 8000);
    remove_firewall_rules(platform::system_firewall());
    EXPECT_FALSE(platform::system_firewall().binds_rules_to_programs());
}

TEST(FirewallProgramPath, NamesTheFileInTheVersionFolderThatCurrentPointsTo) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "versions/0.6.0");
    std::filesystem::create_directory_symlink("versions/0.6.0", dir / "current");
    EXPECT_EQ(firewall_program_path(dir / "versions/0.6.0/tessaline-core"), dir / "versions/0.6.0/tessaline-core");
    EXPECT_EQ(firewall_program_path(dir / "current/tessaline-app"), dir / "versions/0.6.0/tessaline-app");
    // Not in an install, or current not a link: the path as given.
    EXPECT_EQ(firewall_program_path(dir / "bin/tessaline-core"), dir / "bin/tessaline-core");
    // Removes the link itself, not the version folder it points to.
    std::filesystem::remove(dir / "current");
    EXPECT_EQ(firewall_program_path(dir / "versions/0.6.0/tessaline-core"), dir / "versions/0.6.0/tessaline-core");
}

}  // namespace
}  // namespace tessaline
