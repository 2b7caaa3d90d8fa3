/*
 * Checks how a script becomes PowerShell's -EncodedCommand argument and how the exit status
 * becomes error text, with recorded tools in place of a real PowerShell.
 */
#include "service/powershell.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// A character above U+FFFF takes two units: U+1F600 less 0x10000 is 0xF600, whose top ten bits
// 0x3D give D83D and low ten bits 0x200 give DE00. A terminating zero is added even to the empty
// text.
TEST(Utf16Name, UnitsAndOneTerminatingZero) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::uint16_t> units;
    } cases[] = {
        {"empty", "", {0}},
        {"ascii", "Ab", {'A', 'b', 0}},
        {"two bytes", "\xC3\xA9", {0xE9, 0}},
        {"three bytes", "\xE2\x82\xAC", {0x20AC, 0}},
        {"above U+FFFF", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00, 0}},
        {"invalid byte", "a\xFF", {'a', 0xFFFD, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_name(c.text), c.units) << c.name;
}

TEST(EncodePowershellScript, Utf16LittleEndianInBase64) {
    // Two bytes a character and no terminating zero: 6 characters make 12 bytes, hence 16 Base64
    // characters without padding.
    EXPECT_EQ(encode_powershell_script("exit 1"), "ZQB4AGkAdAAgADEA");
    // "é€" is E9 00 AC 20 as UTF-16LE: non-ASCII passes unchanged.
    EXPECT_EQ(encode_powershell_script("\xC3\xA9\xE2\x82\xAC"), "6QCsIA==");
    EXPECT_EQ(encode_powershell_script(""), "");
}

// The switch to hexadecimal is at 0x80000000, where the values are negative as signed 32-bit
// numbers.
TEST(ExitStatusText, DecimalOrHexadecimalWithTheTopBit) {
    EXPECT_EQ(exit_status_text(0), "exit code: 0");
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    EXPECT_EQ(exit_status_text(255), "exit code: 255");
    EXPECT_EQ(exit_status_text(0x7FFFFFFF), "exit code: 2147483647");
    EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
}

TEST(RunPowershell, PassesTheEncodedScriptAndReportsTheExitStatus) {
    platform::RecordingSystemTools tools;
    // The first run ends with 0, the second with 1; both are recorded.
    tools.script({{0, ""}, {1, ""}});
    ASSERT_TRUE(run_powershell(tools, "exit 1"));
    auto failed = run_powershell(tools, "exit 1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "powershell failed (exit code: 1)");
    ASSERT_EQ(tools.calls_.size(), 2u);
    EXPECT_EQ(tools.calls_[0],
              (platform::RecordingSystemTools::Call{
                  "powershell",
                  {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", "ZQB4AGkAdAAgADEA"}}));
}

TEST(RunPowershell, WithoutATaskSchedulerTheLayerSaysSo) {
    auto ran = run_powershell(platform::system_task_scheduler(), "exit 0");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "powershell: this system has no task scheduler");
}

}  // namespace
}  // namespace tessaline
