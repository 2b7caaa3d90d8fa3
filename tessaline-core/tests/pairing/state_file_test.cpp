/*
 * Checks how the pairing state is loaded, decoded, seeded from a configuration and written back as
 * JSON. Loading a missing file yields a fresh state that is saved at once; an existing file is
 * decoded, and if that fails the error is returned instead of new state. Tests that load from a
 * path each work in their own temporary folder, while the reader and writer tests pass text
 * straight to the decoder and encoder. Output is compared as whole text, so member order and
 * indentation count as part of the format.
 */
#include "pairing/state_file.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/json.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <regex>

namespace tessaline::pairing {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

TEST(StateFile, MissingFileIsMadeAndSavedAndReadBack) {
    TempDir dir;
    auto path = dir / "tessaline-core.json";
    auto made = load_core_state(path, std::nullopt);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_TRUE(std::regex_match(made->secret, std::regex("[0-9a-f]{64}")));
    // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(made->server_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Comparing the whole file means that a changed order, indent or final newline fails here. A
    // fresh state writes its absent pending request as null but leaves out pairing_window_seconds
    // altogether.
    EXPECT_EQ(read_file(path), "{\n  \"secret\": \"" + made->secret + "\",\n  \"server_id\": \"" + made->server_id +
                                   "\",\n  \"paired_devices\": [],\n  \"pending_pairing_request\": null\n}");
    auto again = load_core_state(path, std::nullopt);
    ASSERT_TRUE(again);
    // Equality shows that the second load read the file, since generating again would have given
    // another secret and id.
    EXPECT_EQ(*again, *made);
}

TEST(StateFile, TakesOverUsableMembersOfTheConfiguration) {
    TempDir dir;
    // There is no server_id here, which the state file's own reader would reject, so a
    // configuration is read by looser rules.
    auto config = json::parse(R"({"secret":"s3","paired_devices":[{"device_id":"a","device_name":"A",
        "issued_at":"2025-01-01T00:00:00.000Z","fingerprint":"f"}],"pairing_window_seconds":30})");
    ASSERT_TRUE(config);
    auto state = load_core_state(dir / "s.json", *config);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->secret, "s3");
    ASSERT_EQ(state->paired_devices.size(), 1u);
    EXPECT_EQ(state->pairing_window_seconds, 30u);

    struct Case {
        const char* config;
        bool keeps_secret;
        // One bad entry discards the whole list: the row with a valid device followed by
        // {"device_id":1} expects 0 devices, not 1.
        std::size_t devices;
    } cases[] = {
        {R"({"secret":""})", false, 0},
        {R"({"secret":5})", false, 0},
        {R"({"secret":"x","paired_devices":{"a":1}})", true, 0},
        {R"({"paired_devices":[{"device_id":"a","device_name":"A","issued_at":"t","fingerprint":"f"},{"device_id":1}]})",
         false, 0},
        {R"([1,2])", false, 0},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.config);
        ASSERT_TRUE(value) << c.config;
        auto s = core_state_from_config(*value);
        EXPECT_EQ(s.secret == "x", c.keeps_secret) << c.config;
        // An empty, non-string or absent secret is replaced by a generated one, told apart from
        // "x" by its 64 characters.
        EXPECT_EQ(s.secret.size() == 64, !c.keeps_secret) << c.config;
        EXPECT_EQ(s.paired_devices.size(), c.devices) << c.config;
    }
}

// Unknown members are skipped, and an array of values by position is taken in place of an object.
// Null passes for the pending request and the window but not for paired_devices. A window of 0 is
// valid, while -5 is a bad value and 1.5 a bad type.
TEST(StateFile, ReaderRules) {
    struct Case {
        const char* text;
        bool ok;
        const char* error_part;
    } cases[] = {
        {R"({"secret":"s","server_id":"i"})", true, ""},
        {R"({"secret":"s","server_id":"i","note":1})", true, ""},
        {R"(["s","i",[],null,5])", true, ""},
        {"{\"secret\":\"s\",\"server_id\":\"i\"}  \n", true, ""},
        {R"({"secret":"s","server_id":"i","pending_pairing_request":null,"pairing_window_seconds":null})", true, ""},
        {R"({"secret":"s","server_id":"i","pairing_window_seconds":0})", true, ""},
        {R"({"secret":"s"})", false, "missing field `server_id`"},
        {R"({"secret":"s","secret":"t","server_id":"i"})", false, "duplicate field `secret`"},
        {R"({"secret":"s","server_id":"i","paired_devices":null})", false, "invalid type"},
        {R"({"secret":"s","server_id":"i","pairing_window_seconds":-5})", false, "invalid value"},
        {R"({"secret":"s","server_id":"i","pairing_window_seconds":1.5})", false, "invalid type"},
        {R"({"secret":"s","server_id":"i"} x)", false, "trailing characters"},
        {"   ", false, "EOF while parsing a value"},
        {"\xEF\xBB\xBF{\"secret\":\"s\",\"server_id\":\"i\"}", false, "line 1 column 1"},
        {R"({"secret":"s","server_id":"i","pending_pairing_request":{"request_id":"r","fingerprint":"f",
          "device_name":"n","client_uuid":"c","created_at":"a","expires_at":"b","status":"Waiting"}})",
         false, "unknown variant `Waiting`"},
    };
    for (const auto& c : cases) {
        auto state = decode_core_state(c.text);
        EXPECT_EQ(state.has_value(), c.ok) << c.text;
        if (!state) {
            EXPECT_NE(state.error().message().find(c.error_part), std::string::npos) << state.error().message();
        }
    }
}

TEST(StateFile, DeviceMembersAreCarriedOverSortedAndThePendingRequestWrittenWhole) {
    auto state = decode_core_state(R"({"secret":"s","server_id":"i","unknown":1,"paired_devices":[
        {"push":{"token":"t"},"device_id":"a","color":"red","device_name":"A\u0001","issued_at":"t","fingerprint":"f"}],
        "pending_pairing_request":{"request_id":"r","fingerprint":"f","device_name":"n","client_uuid":"c",
        "created_at":"a","expires_at":"b","status":"approved"}})");
    ASSERT_TRUE(state) << state.error().message();
    // A device's four known members come first and its others follow sorted by name, so color
    // precedes push although the input has them the other way round. The unknown member of the
    // state itself is dropped, and the missing issued_token is written as null.
    EXPECT_EQ(encode_core_state(*state), R"({
  "secret": "s",
  "server_id": "i",
  "paired_devices": [
    {
      "device_id": "a",
      "device_name": "A\u0001",
      "issued_at": "t",
      "fingerprint": "f",
      "color": "red",
      "push": {
        "token": "t"
      }
    }
  ],
  "pending_pairing_request": {
    "request_id": "r",
    "fingerprint": "f",
    "device_name": "n",
    "client_uuid": "c",
    "created_at": "a",
    "expires_at": "b",
    "status": "approved",
    "issued_token": null
  }
})");
}

TEST(StateFile, UnreadableFileStopsTheStartAndIsLeftAsItWas) {
    TempDir dir;
    auto path = dir / "tessaline-core.json";
    write_file(path, R"({"secret":"s"})");
    auto state = load_core_state(path, std::nullopt);
    ASSERT_FALSE(state);
    // The text is valid JSON that lacks server_id. Writing a fresh state over it would lose the
    // stored secret, so the bytes must stay as they were.
    EXPECT_EQ(read_file(path), R"({"secret":"s"})");
    // A folder at the path exists but cannot be read, and must not be mistaken for a missing file.
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_FALSE(load_core_state(dir / "folder.json", std::nullopt));
}

}  // namespace
}  // namespace tessaline::pairing
