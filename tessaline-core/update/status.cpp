/*
 * Turns the updater's shared state into the JSON status that apps read, and applies the settings
 * changes they send. A change goes through read_settings_change, which turns the body into plain
 * strings, and then change_update_settings, which parses those strings, writes the settings file
 * under the updater lock and answers with a freshly built status. Both the status and the change
 * reach the state through Updater::with_state, whose mutex is not recursive, so neither may be
 * called by code that already holds that lock.
 */
#include "update/status.hpp"

#include <tessaline/json/record.hpp>

#include <fmt/format.h>

namespace tessaline::update {

// Unlike the members of SettingsChange, both ends are plain strings: change_update_settings
// replaces the window as a whole and never merges one new end with the other saved one.
inline auto json_record(json::tag<WindowChange>) {
    return json::Record<WindowChange>("WindowChange").field("start", &WindowChange::start).field("end", &WindowChange::end);
}
// The policy and channel stay text at this stage, so a body with the policy "weekly" gets through
// the reader and is turned down later by parse_policy.
inline auto json_record(json::tag<SettingsChange>) {
    return json::Record<SettingsChange>("SettingsChange")
        .field("policy", &SettingsChange::policy)
        .field("channel", &SettingsChange::channel)
        .field("window", &SettingsChange::window);
}

namespace {

// Gives null for an absent text, so the key still appears in the status and an app need not tell a
// missing member from an empty one.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(nullptr); }

// Works on any range of kind and version pairs, which lets it serve both the map built from the
// available release and the installed components.
json::Value component_versions(const auto& components) {
    json::Object object;
    for (const auto& [kind, version] : components) object.insert_or_assign(std::string(component_kind_text(kind)), json::Value(version));
    return json::Value(std::move(object));
}

}  // namespace

json::Value build_update_status(Updater& updater) {
    // Depends on the configuration alone and takes no lock, so it can be worked out before
    // with_state.
    auto unmanaged = unmanaged_reason(updater);
    const auto& platform = updater.config.platform;
    // The whole status is built in one hold of the lock, so the phase, the blocker and the
    // settings belong to the same moment. The result is returned by value and keeps no reference
    // into the state.
    return updater.with_state([&](UpdaterState& state) {
        json::Object status;
        const auto& settings = state.settings;
        if (state.available) {
            const auto& available = *state.available;
            json::Object notes;
            for (const auto& [key, text] : available.notes) notes.emplace(key, json::Value(text));
            std::map<ComponentKind, std::string> versions;
            for (const auto& [kind, release] : available.components) versions[kind] = release.version;
            json::Object object;
            object.emplace("components", component_versions(versions));
            object.emplace("notes", json::Value(std::move(notes)));
            // Compares version texts exactly: a failure recorded for another version does not mark
            // this one.
            object.emplace("previouslyFailed",
                           json::Value(std::ranges::any_of(settings.failed, [&](const Failure& f) { return f.version == available.version; })));
            object.emplace("publishedAt", json::Value(available.published_at));
            object.emplace("version", json::Value(available.version));
            status.emplace("available", json::Value(std::move(object)));
        } else {
            status.emplace("available", json::Value(nullptr));
        }
        status.emplace("channel", json::Value(std::string(channel_text(settings.channel))));
        json::Object installed;
        installed.emplace("components", component_versions(state.installed.components));
        installed.emplace("version", json::Value(state.installed.version));
        status.emplace("installed", json::Value(std::move(installed)));
        status.emplace("lastCheck", text_or_null(settings.last_check));
        status.emplace("lastError", text_or_null(state.last_error));
        if (settings.failed.empty()) {
            status.emplace("lastFailure", json::Value(nullptr));
        } else {
            // New failures are appended at the end of the list, so the last element is the one
            // added most recently.
            const auto& last = settings.failed.back();
            json::Object failure;
            failure.emplace("at", json::Value(last.at));
            failure.emplace("reason", json::Value(last.reason));
            failure.emplace("version", json::Value(last.version));
            status.emplace("lastFailure", json::Value(std::move(failure)));
        }
        // Also says "unmanaged" when the install mode is managed but no release platform is set,
        // because unmanaged_reason tests both.
        status.emplace("layout", json::Value(unmanaged ? "unmanaged" : "managed"));
        status.emplace("platform",
                       platform ? json::Value(std::string(release_platform_key(*platform))) : json::Value(nullptr));
        status.emplace("policy", json::Value(std::string(policy_text(settings.policy))));
        status.emplace("quietMinutes", json::Value(static_cast<std::uint64_t>(settings.quiet_minutes)));
        status.emplace("state", json::Value(std::string(phase_word(state.phase))));
        status.emplace("unmanagedReason", text_or_null(unmanaged));
        if (state.waiting_for) {
            json::Object waiting;
            waiting.emplace("code", json::Value(std::string(blocker_code(*state.waiting_for))));
            waiting.emplace("message", json::Value(std::string(blocker_message(*state.waiting_for))));
            status.emplace("waitingFor", json::Value(std::move(waiting)));
        } else {
            status.emplace("waitingFor", json::Value(nullptr));
        }
        json::Object window;
        // Converts the stored minutes back to the form that parse_time_of_day reads, so an app can
        // send the value back as it got it: the default window of 120 to 300 shows as "02:00" and
        // "05:00".
        window.emplace("end", json::Value(format_time_of_day(settings.window.end)));
        window.emplace("start", json::Value(format_time_of_day(settings.window.start)));
        status.emplace("window", json::Value(std::move(window)));
        return json::Value(std::move(status));
    });
}

std::expected<SettingsChange, std::string> read_settings_change(std::string_view body) {
    auto change = json::read<SettingsChange>(body);
    if (!change) return std::unexpected(change.error().text());
    return std::move(*change);
}

std::expected<json::Value, std::string> change_update_settings(Updater& updater, const SettingsChange& change) {
    // Every word is parsed into a local before the lock is taken, so a bad window refuses the
    // whole change even when the policy before it was good.
    std::optional<Policy> policy;
    if (change.policy) {
        auto parsed = parse_policy(*change.policy);
        if (!parsed) return std::unexpected(parsed.error());
        policy = *parsed;
    }
    std::optional<Channel> channel;
    if (change.channel) {
        auto parsed = parse_channel(*change.channel);
        if (!parsed) return std::unexpected(fmt::format("malformed: {}", parsed.error()));
        channel = *parsed;
    }
    std::optional<InstallWindow> window;
    if (change.window) {
        auto start = parse_time_of_day(change.window->start);
        if (!start) return std::unexpected(start.error());
        auto end = parse_time_of_day(change.window->end);
        if (!end) return std::unexpected(end.error());
        // Equal ends would make a window that holds no minute. An end before the start is
        // accepted, since it crosses midnight: "22:00" and "02:00" become 1320 and 120.
        if (*start == *end) return std::unexpected(std::string("the window must not be empty"));
        window = InstallWindow{*start, *end};
    }
    auto now = updater.clock().unix_ms;
    // The file is written while the lock is held, so two changes cannot both start from the same
    // old settings and lose one of the edits. A failed save comes back as a value, not an
    // exception, and so does not poison the lock.
    auto saved = updater.with_state([&](UpdaterState& state) -> Result<> {
        auto copy = state.settings;
        if (policy) copy.policy = *policy;
        if (window) copy.window = *window;
        // Sending the current channel again counts as no change and keeps the update already found
        // or staged.
        if (channel && *channel != state.settings.channel) {
            copy.channel = *channel;
            state.available.reset();
            state.next_check_at = now;
            if (state.phase == UpdatePhase::Ready || state.phase == UpdatePhase::WaitingForIdle) {
                state.staged.reset();
                state.phase = UpdatePhase::Idle;
                state.waiting_for.reset();
            }
        }
        auto written = save_update_settings(updater.settings_path, copy);
        // The settings in memory are replaced after the write has succeeded, so they do not run
        // ahead of the file.
        if (written) state.settings = std::move(copy);
        return written;
    });
    if (!saved) return std::unexpected(fmt::format("cannot save the update settings: {}", saved.error().message()));
    // Must stay outside the with_state call above, because build_update_status locks the same
    // mutex. Another thread may get in between, in which case the status shows its change too.
    return build_update_status(updater);
}

}  // namespace tessaline::update
