/*
 * Reads, checks and writes the update settings as JSON, and keeps their list of failed versions
 * short. Loading never reports an error to its caller: whatever cannot be used gives default
 * settings. Recording a failure is a full round through the file: load, change the list, save
 * atomically. Times of day are minutes after midnight in memory and HH:MM texts in the file.
 */
#include "update/settings.hpp"

#include "atomic_file.hpp"
#include "logging/logging.hpp"
#include "state_file_read.hpp"

#include "update/settings_json.hpp"

#include <tessaline/json/record.hpp>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace tessaline::update {

// The window as the file writes it: two texts.
struct WindowText {
    std::string start;
    std::string end;
};
inline auto json_record(json::tag<WindowText>) {
    return json::Record<WindowText>("WindowText").field("start", &WindowText::start).field("end", &WindowText::end);
}

// None of these members is marked defaulted, unlike those of the settings record below.
inline auto json_record(json::tag<Failure>) {
    return json::Record<Failure>("Failure")
        .field("version", &Failure::version)
        .field("reason", &Failure::reason)
        .field("at", &Failure::at);
}
inline auto json_record(json::tag<InstallingMarker>) {
    return json::Record<InstallingMarker>("PendingInstall")
        .field("from", &InstallingMarker::from)
        .field("to", &InstallingMarker::to);
}

}  // namespace tessaline::update

namespace tessaline::json {

// Has to stand before the settings record, since a specialization must be declared before anything
// would instantiate the general template for this type.
template <>
struct Codec<update::InstallWindow> {
    template <class S>
    static bool read(S& s, update::InstallWindow& out) {
        update::WindowText text;
        if (!Codec<update::WindowText>::read(s, text)) return false;
        // The window "22:00" to "06:00" becomes 1320 and 360. An end before the start is accepted;
        // only equal times are refused. The target is assigned once both times have passed, so a
        // failed read leaves it as it was.
        auto start = update::parse_time_of_day(text.start);
        if (!start) return s.fail(std::move(start.error()));
        auto end = update::parse_time_of_day(text.end);
        if (!end) return s.fail(std::move(end.error()));
        if (*start == *end) return s.fail("the window must not be empty");
        out = {*start, *end};
        return true;
    }
    // Both write and to_value go through this conversion, so the two forms cannot differ.
    static update::WindowText text(const update::InstallWindow& w) {
        return {update::format_time_of_day(w.start), update::format_time_of_day(w.end)};
    }
    static void write(Writer& w, const update::InstallWindow& window) { Codec<update::WindowText>::write(w, text(window)); }
    static Value to_value(const update::InstallWindow& window) { return Codec<update::WindowText>::to_value(text(window)); }
};

}  // namespace tessaline::json

namespace tessaline::update {

// Every member is marked defaulted; the last three are also marked omit_empty.
inline auto json_record(json::tag<UpdateSettings>) {
    return json::Record<UpdateSettings>("UpdateSettings")
        .field("channel", &UpdateSettings::channel, json::defaulted)
        .field("policy", &UpdateSettings::policy, json::defaulted)
        .field("window", &UpdateSettings::window, json::defaulted)
        .field("quiet_minutes", &UpdateSettings::quiet_minutes, json::defaulted)
        .field("last_check", &UpdateSettings::last_check, json::defaulted | json::omit_empty)
        .field("failed", &UpdateSettings::failed, json::defaulted | json::omit_empty)
        .field("installing", &UpdateSettings::installing, json::defaulted | json::omit_empty);
}

namespace {

// The logger is made on the first call, not during static initialization.
const Logger& settings_log() {
    static const Logger logger = log_target("tessaline_core::update::settings");
    return logger;
}

// Two characters of an "HH:MM" text as an unsigned number; as the usual
// number readers do, a plus sign may stand before a single digit.
std::optional<unsigned> two_digits(std::string_view part) {
    // The part must not be empty; the caller guarantees two characters by its length check. "+7"
    // gives 7, while "++" is refused because one sign at most is removed.
    if (part[0] == '+') part.remove_prefix(1);
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

std::string_view channel_text(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

// The last return is reached only by a value outside the enum.
std::string_view policy_text(Policy policy) {
    switch (policy) {
        case Policy::Auto: return "auto";
        case Policy::Ask: return "ask";
        case Policy::Off: return "off";
    }
    return "ask";
}

// The match is exact and case-sensitive, and an unknown text is an error, not a fall back to
// stable.
std::expected<Channel, std::string> parse_channel(std::string_view text) {
    if (text == "stable") return Channel::Stable;
    if (text == "beta") return Channel::Beta;
    return std::unexpected(fmt::format("unknown channel {}", text));
}

std::expected<Policy, std::string> parse_policy(std::string_view text) {
    if (text == "auto") return Policy::Auto;
    if (text == "ask") return Policy::Ask;
    if (text == "off") return Policy::Off;
    return std::unexpected(fmt::format("unknown policy {}", text));
}

std::expected<std::uint16_t, std::string> parse_time_of_day(std::string_view text) {
    auto refused = [&] { return std::unexpected(fmt::format("{} is not a time of day (HH:MM)", text)); };
    // Five characters with the first colon at index 2 fix both halves at two characters, so "7:30"
    // is refused while "+7:30" passes and gives 7 * 60 + 30 = 450. The largest result is 1439 for
    // "23:59".
    if (text.size() != 5 || text.find(':') != 2) return refused();
    auto hours = two_digits(text.substr(0, 2));
    auto minutes = two_digits(text.substr(3, 2));
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return refused();
    return static_cast<std::uint16_t>(*hours * 60 + *minutes);
}

// Pads to two digits, so 450 gives "07:30". The range is not checked: 1440 would give "24:00",
// which the parser refuses.
std::string format_time_of_day(std::uint16_t minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

UpdateSettings load_update_settings(const std::filesystem::path& path) {
    StateFileProblem problem = StateFileProblem::None;
    auto text = read_state_file(path, kStateFileMaxBytes, &problem);
    if (!text) {
        // Only a refused file is worth a warning; any other read problem gives the defaults
        // silently.
        if (problem == StateFileProblem::Refused)
            settings_log()->warn("{} is unreadable, using the default update settings: {}", path.string(),
                                 text.error().message());
        return {};
    }
    // The text is taken whole or not at all: one bad member, such as a window with equal ends,
    // puts every setting back to its default.
    auto settings = json::read<UpdateSettings>(*text);
    if (!settings) {
        settings_log()->warn("{} is unreadable, using the default update settings: {}", path.string(),
                             settings.error().text());
        return {};
    }
    return std::move(*settings);
}

std::string update_settings_json(const UpdateSettings& settings) { return json::write_pretty(settings); }

Result<> save_update_settings(const std::filesystem::path& path, const UpdateSettings& settings) {
    return write_file_atomically(path, update_settings_json(settings));
}

void add_failure(UpdateSettings& settings, std::string version, std::string reason, std::string at) {
    // Drops an earlier entry of the same version, so a repeated failure moves to the end with its
    // new reason and time. This must run before version is moved from in the next line.
    std::erase_if(settings.failed, [&](const Failure& f) { return f.version == version; });
    settings.failed.push_back({std::move(version), std::move(reason), std::move(at)});
    // The newest entries are at the back, so the surplus goes from the front. A loaded list may be
    // over the limit by more than one, and then all of the surplus is removed at once.
    if (settings.failed.size() > kMaxFailures) {
        settings.failed.erase(settings.failed.begin(),
                              settings.failed.begin() + static_cast<std::ptrdiff_t>(settings.failed.size() - kMaxFailures));
    }
}

Result<> record_update_failure(const std::filesystem::path& path, std::string version, std::string reason,
                               std::string at) {
    // If the file cannot be used, this starts from the defaults, and the save below then writes
    // those together with the new failure.
    auto settings = load_update_settings(path);
    add_failure(settings, std::move(version), std::move(reason), std::move(at));
    return save_update_settings(path, settings);
}

// Gives only the failure list of the settings under the install root. A missing file, or an error
// while looking for it, gives an empty list, since exists then returns false instead of throwing.
std::vector<Failure> load_install_update_settings(const std::filesystem::path& install_root) {
    auto path = install_root / "update" / "tessaline-update.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    return load_update_settings(path).failed;
}

}  // namespace tessaline::update
