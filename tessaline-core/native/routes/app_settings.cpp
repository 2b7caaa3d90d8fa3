/*
 * Stores one app setting at a time and reads the tool record. `put_app_setting` runs its checks
 * before it takes the configuration lock, then changes the settings in memory and saves them under
 * that one lock. A refusal carries a kind and a detail, from which the two error functions make
 * the body and the status.
 */
#include "native/routes/app_settings.hpp"

#include "machine/config/job_settings.hpp"

#include <fmt/format.h>
#include <tessaline/json/writer.hpp>

#include <algorithm>
#include <array>

namespace tessaline::native {
namespace {

// The dots are part of the name, not a path: "wizards.squaring" is stored as one member under that
// whole text, and "wizards" alone is refused.
constexpr std::array<std::string_view, 11> kAppSettingKeys = {
    "jog",
    "job",
    "laser",
    "probe",
    "wcsLabels",
    "wizards.squaring",
    "wizards.focusTest",
    "wizards.surfacing",
    "wizards.surfaceMap",
    "wizards.materialTest",
    "laser.materialProfiles",
};

std::unexpected<AppSettingError> refuse(AppSettingErrorKind kind, std::string detail = {}) {
    return std::unexpected(AppSettingError{kind, std::move(detail)});
}

}  // namespace

std::expected<AppSetting, AppSettingError> put_app_setting(machine::MachineConfigStore& config, std::string_view key,
                                                           const json::Value& body) {
    if (std::find(kAppSettingKeys.begin(), kAppSettingKeys.end(), key) == kAppSettingKeys.end()) {
        return refuse(AppSettingErrorKind::NotASetting, std::string(key));
    }
    // A body that is not an object is refused as a missing value, the same as an object without
    // the member.
    const json::Value* value = body.is_object() ? body.find("value") : nullptr;
    if (!value) return refuse(AppSettingErrorKind::MissingValue);
    // The size is that of the value written out again, not of the request's bytes. A string of
    // 65534 plain letters makes 65536 bytes with its quotes and still passes; one letter more is
    // refused.
    if (json::write_value(*value).size() > kAppSettingMaxBytes) {
        return refuse(AppSettingErrorKind::TooLarge, std::string(key));
    }
    if (key == "job") {
        if (auto checked = machine::check_job_settings(*value); !checked) {
            return refuse(AppSettingErrorKind::InvalidJobSettings, std::move(checked.error()));
        }
    }

    // Held until the function returns, so the change, the save and the undoing are one step to
    // others who take the lock.
    auto held = config.lock();
    json::Object& settings = held.config().machine_settings;
    // Copied before the assignment overwrites it. An empty optional means the key was absent,
    // while a stored null is a value to put back.
    std::optional<json::Value> previous;
    if (auto found = settings.find(key); found != settings.end()) previous = found->second;
    settings.insert_or_assign(std::string(key), *value);
    if (auto saved = held.save(); !saved) {
        if (previous) {
            settings.insert_or_assign(std::string(key), std::move(*previous));
        } else {
            // The key was inserted above under the same lock, so the search finds it.
            settings.erase(settings.find(key));
        }
        return refuse(AppSettingErrorKind::SaveFailed, saved.error().chain());
    }
    return AppSetting{std::string(key), *value};
}

json::Value app_setting_error_json(const AppSettingError& error) {
    std::string text;
    switch (error.kind) {
        case AppSettingErrorKind::NotASetting: text = fmt::format("Unknown machine setting: {}", error.detail); break;
        case AppSettingErrorKind::InvalidJobSettings: text = error.detail; break;
        case AppSettingErrorKind::MissingValue: text = "The \"value\" field is required"; break;
        case AppSettingErrorKind::TooLarge: text = fmt::format("The value of {} is too large", error.detail); break;
        case AppSettingErrorKind::SaveFailed:
            text = fmt::format("Cannot save the machine settings: {}", error.detail);
            break;
    }
    json::Object out;
    out.emplace("msg", std::move(text));
    return out;
}

int app_setting_error_status(const AppSettingError& error) {
    switch (error.kind) {
        case AppSettingErrorKind::NotASetting: return 404;
        case AppSettingErrorKind::InvalidJobSettings:
        case AppSettingErrorKind::MissingValue: return 400;
        case AppSettingErrorKind::TooLarge: return 413;
        case AppSettingErrorKind::SaveFailed: return 500;
    }
    return 500;
}

std::optional<json::Object> read_tool(machine::MachineConfigStore& config) {
    auto held = config.lock();
    const json::Object& tool = held.config().tool;
    // An empty record is reported as none; otherwise the return copies it while the lock is still
    // held.
    if (tool.empty()) return std::nullopt;
    return tool;
}

}  // namespace tessaline::native
