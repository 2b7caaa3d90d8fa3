/*
 * Pins down the systemd unit text written for the core, first one ExecStart word alone, then the
 * whole unit. service_unit_text gives either the complete text or an error that names the unit's
 * path. The text is compared byte for byte, so a change to the unit needs the same change here.
 */
#include "service/unit_file.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// Quoting and doubling are separate rules: a blank, tab, quote, backslash or empty element brings
// double quotes, while % and $ are doubled with or without them. So 100% stays unquoted as 100%%.
TEST(ExecStartWord, QuotesOnlyWhatSystemdWouldSplitOrUnescape) {
    struct Case {
        const char* element;
        const char* word;
    } cases[] = {
        {"run", "run"},
        {"", R"("")"},
        {"/opt/my folder/tessaline-core", R"("/opt/my folder/tessaline-core")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"it's", R"("it's")"},
        {R"(C:\back)", R"("C:\\back")"},
        {"100%", "100%%"},
        {"$HOME", "$$HOME"},
        {"a b%$", R"("a b%%$$")"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_start_word(c.element), c.word) << c.element;
}

TEST(ServiceUnitText, IsTheWholeUnit) {
    // The arguments begin at "run", yet ExecStart reads "tessaline-core service run":
    // service_unit_text adds "service" itself.
    ServiceCommandLine line{"/opt/tessaline/current/tessaline-core",
                            {"run", "--config", "/var/lib/Tessaline/.cncrc", "--log-file", "/var/lib/Tessaline/logs/server.log"}};
    auto text = service_unit_text(line, "/etc/systemd/system/tessaline.service");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "# Lets the Tessaline app drive the machine connected to this computer.\n"
              "[Unit]\n"
              "Description=Tessaline server\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=/opt/tessaline/current/tessaline-core service run --config /var/lib/Tessaline/.cncrc "
              "--log-file /var/lib/Tessaline/logs/server.log\n"
              "Restart=on-failure\n"
              "RestartSec=2\n"
              "KillMode=mixed\n"
              "LimitNOFILE=65536\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST(ServiceUnitText, AControlCharacterInAValueIsRefused) {
    // Written out raw, the newline in the first value would end the ExecStart line and make the
    // rest a directive of its own.
    for (const char* value : {"/tmp/x\nExecStartPre=/bin/evil", "/tmp/x\r", "a\x1b[2J", "del\x7f"}) {
        ServiceCommandLine line{"/usr/bin/tessaline-core", {"run", "--config", value}};
        auto text = service_unit_text(line, "/etc/systemd/system/tessaline.service");
        ASSERT_FALSE(text) << value;
        EXPECT_TRUE(text.error().message().starts_with("cannot write /etc/systemd/system/tessaline.service: "));
        EXPECT_TRUE(text.error().message().ends_with(" holds a control character"));
        // The message stays on one line even when the refused value holds a newline.
        EXPECT_EQ(text.error().message().find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace tessaline
