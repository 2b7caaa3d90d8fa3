#pragma once
// The controller's "$" settings as the firmware printed them: keys are "$"
// and the setting number ("$0", "$32", "$100"), values the text after "=".
// Ordered by the byte order of the keys ("$1" < "$10" < "$100" < "$11").

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cnc::controller {

using SettingsMap = std::map<std::string, std::string, std::less<>>;

// The value stored under exactly this key.
inline std::optional<std::string> setting_value(const SettingsMap& settings, std::string_view key) {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
}

}  // namespace cnc::controller
