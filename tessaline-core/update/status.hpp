#pragma once
// The updater as the apps see it: the status record of GET /api/update, and
// the settings change an app sends.

#include "update/updater.hpp"

#include <tessaline/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

namespace tessaline::update {

// One consistent snapshot, its members (and theirs) in byte order of names.
json::Value build_update_status(Updater& updater);

struct WindowChange {
    std::string start;
    std::string end;
};

// Absent or null members leave their value as it is; the words are checked
// by change_update_settings, not by the reader.
struct SettingsChange {
    std::optional<std::string> policy;
    std::optional<std::string> channel;
    std::optional<WindowChange> window;
};

// Reads a settings change body; the reader's fault text with its place.
std::expected<SettingsChange, std::string> read_settings_change(std::string_view body);

// Checks the change, applies it and saves the settings; the new status, or
// the refusal's text (nothing changed then).
std::expected<json::Value, std::string> change_update_settings(Updater& updater, const SettingsChange& change);

}  // namespace tessaline::update
