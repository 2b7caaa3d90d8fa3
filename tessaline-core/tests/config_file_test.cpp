#include "config_file.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline {
namespace {

using testing::TempDir;

std::optional<json::Value> config_of(std::string_view text) {
    TempDir dir;
    testing::write_file(dir / ".cncrc", text);
    return read_config_file(dir / ".cncrc");
}

TEST(ConfigFile, OnlyAJsonObjectIsAConfiguration) {
    EXPECT_TRUE(config_of("{}"));
    EXPECT_TRUE(config_of(" {\"ports\": []}\n"));
    for (const char* text : {"[]", "3", "\"x\"", "null", "", "{", "{} x", "\xEF\xBB\xBF{}"})
        EXPECT_FALSE(config_of(text)) << text;
    EXPECT_FALSE(read_config_file("/nonexistent/.cncrc"));
    TempDir dir;
    EXPECT_FALSE(read_config_file(dir.path()));  // a folder
}

TEST(ConfigFile, TlsEnabled) {
    struct Case {
        const char* text;
        std::optional<bool> enabled;
    } cases[] = {
        {R"({"tls": {"enabled": false}})", false}, {R"({"tls": {"enabled": true}})", true},
        {R"({"tls": false})", std::nullopt},        {R"({"tls": {"enabled": "false"}})", std::nullopt},
        {R"({"tls": {}})", std::nullopt},           {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(config_tls_enabled(config_of(c.text)), c.enabled) << c.text;
    EXPECT_EQ(config_tls_enabled(std::nullopt), std::nullopt);
}

TEST(ConfigFile, Controller) {
    EXPECT_EQ(config_controller(config_of(R"({"controller": "Grbl"})")), "Grbl");
    EXPECT_EQ(config_controller(config_of(R"({"controller": ""})")), std::nullopt);
    EXPECT_EQ(config_controller(config_of(R"({"controller": 1})")), std::nullopt);
    EXPECT_EQ(config_controller(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessaline
