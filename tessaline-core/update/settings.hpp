#pragma once
// The update settings file tessaline-update.json: the channel, the install
// policy and window, the quiet period after manual use, the last check, the
// failed installs and the install under way. It has no version member: unknown
// members are skipped and missing ones take their defaults, and a file that
// cannot be understood gives the defaults as a whole, never a part of it.

#include "error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::update {

enum class Channel : std::uint8_t { Stable, Beta };
enum class Policy : std::uint8_t { Auto, Ask, Off };

std::string_view channel_text(Channel channel);
std::string_view policy_text(Policy policy);
// Exact words; else "unknown channel {}" / "unknown policy {}".
std::expected<Channel, std::string> parse_channel(std::string_view text);
std::expected<Policy, std::string> parse_policy(std::string_view text);

// The daily install window in minutes of the local day; an end before the
// start crosses midnight, an equal end is never held (and never accepted).
struct InstallWindow {
    std::uint16_t start = 120;
    std::uint16_t end = 300;
    friend bool operator==(const InstallWindow&, const InstallWindow&) = default;
};

struct Failure {
    std::string version;
    std::string reason;
    std::string at;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// An install handed over whose outcome is not known yet.
struct InstallingMarker {
    std::string from;
    std::string to;
    friend bool operator==(const InstallingMarker&, const InstallingMarker&) = default;
};

inline constexpr std::size_t kMaxFailures = 10;

struct UpdateSettings {
    Channel channel = Channel::Stable;
    Policy policy = Policy::Ask;
    InstallWindow window;
    std::uint32_t quiet_minutes = 10;
    std::optional<std::string> last_check;
    std::vector<Failure> failed;  // oldest first
    std::optional<InstallingMarker> installing;
    friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

// Minutes of the day of an "HH:MM" text, else "{} is not a time of day (HH:MM)".
std::expected<std::uint16_t, std::string> parse_time_of_day(std::string_view text);
// "02:00" for 120.
std::string format_time_of_day(std::uint16_t minutes);

// The settings of the file; the defaults when it is missing or unreadable
// (the latter with a WARN naming the file and the fault). Never fails.
UpdateSettings load_update_settings(const std::filesystem::path& path);
// The text the file holds for these settings.
std::string update_settings_json(const UpdateSettings& settings);
// Writes the whole file atomically; the error is the system's.
Result<> save_update_settings(const std::filesystem::path& path, const UpdateSettings& settings);
// One record per version, the newest last, the last ten kept.
void add_failure(UpdateSettings& settings, std::string version, std::string reason, std::string at);
// Loads, adds the failure and saves; the save's result.
Result<> record_update_failure(const std::filesystem::path& path, std::string version, std::string reason,
                               std::string at);
// The failed list of <root>/update/tessaline-update.json; empty when missing.
std::vector<Failure> load_install_update_settings(const std::filesystem::path& install_root);

}  // namespace tessaline::update
