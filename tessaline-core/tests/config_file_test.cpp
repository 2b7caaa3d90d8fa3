/*
 * Checks how the configuration file is read, from its raw text up to single settings. Most cases
 * write a text to .cncrc in a temporary folder and read it back, either with read_config_file,
 * which gives a configuration or none, or with inspect_config_file, which also tells whether the
 * file was found, why it is unusable and which members were ignored. The getters for single
 * settings are then tried on such results, and on no configuration at all.
 */
#include "config_file.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline {
namespace {

using testing::TempDir;

// Takes the text through a real file, so that reading and parsing are tested together. An unusable
// text comes back as none, which the getters below accept as input.
std::optional<json::Value> config_of(std::string_view text) {
    TempDir dir;
    testing::write_file(dir / ".cncrc", text);
    return read_config_file(dir / ".cncrc");
}

TEST(ConfigFile, OnlyAJsonObjectIsAConfiguration) {
    EXPECT_TRUE(config_of("{}"));
    EXPECT_TRUE(config_of(" {\"ports\": []}\n"));
    // Valid JSON of another type, an empty file, an unfinished object, text after the object and a
    // leading byte-order mark all give none.
    for (const char* text : {"[]", "3", "\"x\"", "null", "", "{", "{} x", "\xEF\xBB\xBF{}"})
        EXPECT_FALSE(config_of(text)) << text;
    EXPECT_FALSE(read_config_file("/nonexistent/.cncrc"));
    TempDir dir;
    EXPECT_FALSE(read_config_file(dir.path()));  // a folder
}

// A file that is there but is no configuration says why; a missing one is
// no fault (the defaults are meant).
TEST(ConfigFile, AnUnusableFileSaysWhy) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"{\"tls\": {\"enabled\": false},}", "it is not JSON: "},
        {"port = 8000", "it is not JSON: expected value at line 1 column 1"},
        {"{", "it is not JSON: "},
        {"", "it is empty"},
        {"[]", "it holds an array, not an object"},
        {"\"Grbl\"", "it holds a string, not an object"},
        {"null", "it holds null, not an object"},
        {"\xEF\xBB\xBF{}", "it begins with a byte-order mark"},
    };
    // Only the beginning of the reason is compared, because some cases list just the prefix before
    // the JSON parser's own text.
    for (const auto& c : cases) {
        TempDir dir;
        testing::write_file(dir / ".cncrc", c.text);
        const auto read = inspect_config_file(dir / ".cncrc");
        EXPECT_TRUE(read.found) << c.text;
        EXPECT_FALSE(read.config) << c.text;
        // Must be an ASSERT: the next line dereferences the reason.
        ASSERT_TRUE(read.unusable) << c.text;
        EXPECT_TRUE(read.unusable->starts_with(c.why)) << c.text << ": " << *read.unusable;
    }
    TempDir dir;
    const auto folder = inspect_config_file(dir.path());
    EXPECT_TRUE(folder.found);
    EXPECT_EQ(folder.unusable, "it is a folder");

    const auto missing = inspect_config_file(dir / ".cncrc");
    EXPECT_FALSE(missing.found);
    EXPECT_FALSE(missing.unusable);
    // A missing parent folder counts as a missing file, too.
    EXPECT_FALSE(inspect_config_file(dir / "no" / ".cncrc").found);

    testing::write_file(dir / ".cncrc", "{}");
    const auto good = inspect_config_file(dir / ".cncrc");
    EXPECT_TRUE(good.found);
    EXPECT_TRUE(good.config);
    EXPECT_FALSE(good.unusable);
}

// A member the server reads, there with a type it cannot take, is named: the
// setting it meant would otherwise be dropped without a word.
TEST(ConfigFile, AMemberOfTheWrongTypeIsNamed) {
    // A wrong type costs the one member and not the file: `config` is still set in each case. A
    // null counts as a wrong type, not as absent. The last case has a number for "ports" and
    // expects no complaint, so an empty list does not mean that every member was checked.
    struct Case {
        const char* text;
        std::vector<std::string> ignored;
    } cases[] = {
        {R"({"tls": {"enabled": "no"}})", {R"("tls"."enabled" is a string, not a boolean)"}},
        {R"({"tls": false})", {R"("tls" is a boolean, not an object)"}},
        {R"({"controller": 1, "watchDirectory": ["x"]})",
         {R"("controller" is a number, not a string)", R"("watchDirectory" is an array, not a string)"}},
        {R"({"tls": {"enabled": null}, "controller": null})",
         {R"("tls"."enabled" is null, not a boolean)", R"("controller" is null, not a string)"}},
        {R"({"tls": {"enabled": false}, "controller": "Grbl", "watchDirectory": "/srv/g", "ports": 3})", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testing::write_file(dir / ".cncrc", c.text);
        const auto read = inspect_config_file(dir / ".cncrc");
        EXPECT_TRUE(read.config) << c.text;
        EXPECT_FALSE(read.unusable) << c.text;
        EXPECT_EQ(read.ignored, c.ignored) << c.text;
    }
}

// Letter case does not matter, but the whole name must match: "Grbl" with a trailing space and
// "grbl-hal" are both turned down.
TEST(ConfigFile, OnlyTheGrblFamilyIsDrivenByTheCore) {
    for (const char* name : {"Grbl", "grbl", "GRBL", "grblHAL", "GrblHal", "FluidNC", "fluidnc"})
        EXPECT_TRUE(is_grbl_family_controller(name)) << name;
    for (const char* name : {"Marlin", "Smoothie", "TinyG", "g2core", "", "Grbl ", "grbl-hal"})
        EXPECT_FALSE(is_grbl_family_controller(name)) << name;
}

// The result has three states, so that a caller can tell "switched off" from "not set". Only a
// JSON boolean counts: the string "false" gives none, not false.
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
    // An empty name is treated like a missing one, so a caller never gets an empty controller name
    // from the file.
    EXPECT_EQ(config_controller(config_of(R"({"controller": ""})")), std::nullopt);
    EXPECT_EQ(config_controller(config_of(R"({"controller": 1})")), std::nullopt);
    EXPECT_EQ(config_controller(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessaline
