#pragma once
// The apps' own settings kept with the machine configuration (its member
// "machineSettings"), set one key at a time, and the tool record.

#include "machine/config/machine_config.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::native {

// The largest compact JSON text of one setting's value.
inline constexpr std::size_t kAppSettingMaxBytes = 65536;

enum class AppSettingErrorKind : std::uint8_t { NotASetting, InvalidJobSettings, MissingValue, TooLarge, SaveFailed };

struct AppSettingError {
    AppSettingErrorKind kind;
    std::string detail;  // the key, the check's sentence or the save's error, by kind
    friend bool operator==(const AppSettingError&, const AppSettingError&) = default;
};

struct AppSetting {
    std::string key;
    json::Value value;
    friend bool operator==(const AppSetting&, const AppSetting&) = default;
};

// Sets machineSettings[key] to the body's "value" and saves, after the
// checks in this order: a known key (byte for byte), a "value" member (null
// counts), a compact text of at most kAppSettingMaxBytes, and for "job" the
// job settings check. A failed save puts the earlier value back (or takes
// the new one out), so that no later save writes what the app was told had
// failed.
std::expected<AppSetting, AppSettingError> put_app_setting(machine::MachineConfigStore& config, std::string_view key,
                                                           const json::Value& body);

// {"msg": the app's sentence for the error}.
json::Value app_setting_error_json(const AppSettingError& error);
// 404, 400, 400, 413 or 500, by kind.
int app_setting_error_status(const AppSettingError& error);

// A copy of the tool record; none when it has no member.
std::optional<json::Object> read_tool(machine::MachineConfigStore& config);

}  // namespace tessaline::native
