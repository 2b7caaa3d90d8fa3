/*
 * Exercises storing one app setting at a time in the machine config, and reading the tool record
 * from it. A put goes through the checks on the key, the presence of a value, its size and, for
 * "job", its content, and then saves. The tests compare the config in memory with the saved one,
 * so a refused or failed put must leave the earlier settings in place. Each error kind is also
 * mapped to its HTTP status and message.
 */
#include "native/routes/app_settings.hpp"

#include "tests/machine/config/config_fixture.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/writer.hpp>

namespace tessaline::native {
namespace {

using machine::testing::parse_json;
using Kind = AppSettingErrorKind;

class AppSettings : public machine::testing::ConfigFixture {};

// A string value whose compact text ("..." with its quotes) is `bytes` long.
json::Value text_of_compact_size(std::size_t bytes) { return std::string(bytes - 2, 'a'); }

// Some cases have two faults to fix the order. "wizards" with an empty body is refused for its
// key, not for the missing value, and an oversized "job" for its size, not its content. The cases
// share one store, so settings accepted earlier are still there when a later one is refused.
TEST_F(AppSettings, ChecksComeInOrderAndRefusalsChangeNothing) {
    struct Case {
        const char* key;
        json::Value body;
        std::optional<AppSettingError> refusal;
    } cases[] = {
        {"jog", parse_json(R"({"value":{"step":1}})"), std::nullopt},
        {"wizards.squaring", parse_json(R"({"value":null})"), std::nullopt},
        {"laser.materialProfiles", parse_json(R"({"value":[1,2]})"), std::nullopt},
        {"Jog", parse_json(R"({"value":1})"), AppSettingError{Kind::NotASetting, "Jog"}},
        {"wizards", json::Value(), AppSettingError{Kind::NotASetting, "wizards"}},
        {"jog", json::Object{}, AppSettingError{Kind::MissingValue, ""}},
        {"jog", parse_json("[1]"), AppSettingError{Kind::MissingValue, ""}},
        {"jog", parse_json(R"({"Value":1})"), AppSettingError{Kind::MissingValue, ""}},
        {"probe", json::Object{{"value", text_of_compact_size(kAppSettingMaxBytes + 1)}},
         AppSettingError{Kind::TooLarge, "probe"}},
        {"job", parse_json(R"({"value":{"version":1}})"),
         AppSettingError{Kind::InvalidJobSettings, "The job setting needs linkMachineZ, in mm"}},
        {"job", json::Object{{"value", text_of_compact_size(kAppSettingMaxBytes + 1)}},
         AppSettingError{Kind::TooLarge, "job"}},
        {"job", parse_json(R"({"value":{"version":1,"linkMachineZ":-2,"extra":[]}})"), std::nullopt},
    };
    make_store();
    for (const auto& c : cases) {
        // A copy, so that it still shows the earlier state after the put. The lock is a temporary
        // and is gone at the end of the statement.
        const json::Object before = store().lock().config().machine_settings;
        auto put = put_app_setting(store(), c.key, c.body);
        if (c.refusal) {
            EXPECT_EQ(put, std::unexpected(*c.refusal)) << c.key << " " << json::write_value(c.body);
            EXPECT_EQ(store().lock().config().machine_settings, before) << c.key;
        } else {
            // Accepted cases must have a "value" member in their body, because the result of the
            // search is dereferenced without a test.
            const json::Value& value = *c.body.find("value");
            EXPECT_EQ(put, (AppSetting{c.key, value})) << c.key;
            EXPECT_EQ(store().lock().config().machine_settings.at(c.key), value) << c.key;
            // The saved config is checked as well as the one in memory, since a put that skipped
            // the save would pass the line above.
            EXPECT_EQ(saved_config().machine_settings.at(c.key), value) << c.key;
        }
    }
    // Stored as given, not in the checked form; a dotted key is one member.
    EXPECT_EQ(saved_config().machine_settings.at("job"), parse_json(R"({"version":1,"linkMachineZ":-2,"extra":[]})"));
    EXPECT_FALSE(saved_config().machine_settings.contains("wizards"));
}

TEST_F(AppSettings, AValueOfExactlyTheLimitIsStored) {
    make_store();
    const json::Value value = text_of_compact_size(kAppSettingMaxBytes);
    // Makes sure that the helper counts the two quotes; otherwise the test would miss the exact
    // limit. One byte more is refused in the cases above.
    ASSERT_EQ(json::write_value(value).size(), kAppSettingMaxBytes);
    EXPECT_TRUE(put_app_setting(store(), "wcsLabels", json::Object{{"value", value}}));
    EXPECT_EQ(saved_config().machine_settings.at("wcsLabels"), value);
}

TEST_F(AppSettings, AFailedSaveKeepsTheEarlierValue) {
    machine::MachineConfig config;
    config.machine_settings["jog"] = 1;
    make_store(config);
    break_saves();
    // Covers both a key that has a value and a new one: after the failed saves "jog" must still be
    // 1 and "laser" must not exist.
    for (const char* key : {"jog", "laser"}) {
        auto put = put_app_setting(store(), key, parse_json(R"({"value":2})"));
        ASSERT_FALSE(put) << key;
        EXPECT_EQ(put.error(), (AppSettingError{Kind::SaveFailed, "Is a directory"})) << key;
    }
    EXPECT_EQ(store().lock().config().machine_settings, (json::Object{{"jog", 1}}));
}

// The second member is used differently by kind: as a key or a system error inside a sentence, as
// the whole message for a bad job setting, and not at all for a missing value.
TEST(AppSettingErrors, TextsAndStatuses) {
    struct Case {
        AppSettingError error;
        int status;
        const char* msg;
    } cases[] = {
        {{Kind::NotASetting, "Jog"}, 404, "Unknown machine setting: Jog"},
        {{Kind::InvalidJobSettings, "The job setting has no version"}, 400, "The job setting has no version"},
        {{Kind::MissingValue, ""}, 400, "The \"value\" field is required"},
        {{Kind::TooLarge, "probe"}, 413, "The value of probe is too large"},
        {{Kind::SaveFailed, "Is a directory"}, 500, "Cannot save the machine settings: Is a directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_setting_error_status(c.error), c.status) << c.msg;
        EXPECT_EQ(app_setting_error_json(c.error), (json::Object{{"msg", c.msg}}));
    }
}

TEST_F(AppSettings, AnEmptyToolRecordIsNone) {
    make_store();
    // An empty record reads as no tool rather than as an empty object; a single member is enough
    // to make it one.
    EXPECT_EQ(read_tool(store()), std::nullopt);
    machine::MachineConfig config;
    config.tool["toolChangeX"] = 4;
    make_store(config);
    EXPECT_EQ(read_tool(store()), (json::Object{{"toolChangeX", 4}}));
}

}  // namespace
}  // namespace tessaline::native
