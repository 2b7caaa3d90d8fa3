/*
 * Translates between the controller's numbered settings and the typed values the rest of the
 * program uses, and reports how a run is going. Read one way, a settings map becomes capabilities;
 * the other way, a requested change becomes "key=value" lines or one error. Those lines, or that
 * error, are then handed to the writer, which refuses while the machine moves or is held, and
 * otherwise queues them with the reply that waits for their answers. The bit masks are read and
 * written with the same 32-bit conversion, so a change touches just the bits it names.
 */
#include "cnc/controller/controller_settings.hpp"

#include "cnc/controller/controller.hpp"
#include "cnc/gcode/js.hpp"

#include <cmath>

namespace cnc::controller {

namespace {

// A letter's place is its bit number in the homing direction mask: X is bit 0, C is bit 5.
constexpr std::string_view kAxes = "XYZABC";

std::optional<double> plain_setting(const SettingsMap& settings, std::string_view key) {
    auto value = setting_value(settings, key);
    if (!value) return std::nullopt;
    return plain_decimal_value(*value);
}

// Any number but 0 counts as on. An absent setting stays nullopt, so that "unknown" is not
// mistaken for "off".
std::optional<bool> flag_setting(const SettingsMap& settings, std::string_view key) {
    auto number = plain_setting(settings, key);
    if (!number) return std::nullopt;
    return *number != 0;
}

// Without a number the mask starts at 0, so a change made on top of it sets its own bits alone.
std::uint32_t mask_setting(const SettingsMap& settings, std::string_view key) {
    auto number = plain_setting(settings, key);
    return number ? js_to_uint32(*number) : 0;
}

std::string key_value_line(std::string_view key, std::string_view value) {
    std::string line(key);
    line += '=';
    line += value;
    return line;
}

std::string_view flag_text(bool on) { return on ? "1" : "0"; }

}  // namespace

// The visitor has no catch-all, so a new kind of error does not compile until it is given a text
// here.
std::string controller_error_message(const ControllerError& error) {
    struct Visitor {
        std::string operator()(const NoAxisError& e) const {
            return std::string(e.setting) + " has no axis " + e.axis + ".";
        }
        std::string operator()(const NegativeError& e) const {
            return std::string(e.setting) + " must be a number of 0 or more.";
        }
        std::string operator()(const NotSettingsError&) const { return "These are not controller settings."; }
        std::string operator()(const NotStoppedError&) const {
            return "The machine must be stopped to change its settings.";
        }
    };
    return std::visit(Visitor{}, error);
}

std::string_view command_refusal_message(CommandRefusal refusal) {
    switch (refusal) {
    case CommandRefusal::JobRunning: return "A job is running. Pause it before sending commands.";
    case CommandRefusal::StillMoving:
        return "The machine is still finishing the queued moves. Try again once it has stopped.";
    case CommandRefusal::JobInProgress: return "A job is in progress. Stop it first.";
    case CommandRefusal::InAlarm: return "The machine is in alarm. Unlock it or home it, then send the command again.";
    }
    // Reached just for a value outside the enumerators; it answers as for a job in progress.
    return "A job is in progress. Stop it first.";
}

std::uint32_t js_to_uint32(double x) {
    if (!std::isfinite(x)) return 0;
    double truncated = std::trunc(x);
    double modulo = std::fmod(truncated, 4294967296.0);
    if (modulo < 0) modulo += 4294967296.0;
    return static_cast<std::uint32_t>(modulo);
}

ControllerCapabilities derive_capabilities(const SettingsMap& settings, const GrblSettingKeys& keys,
                                           std::span<const DestructiveCommand> commands) {
    ControllerCapabilities caps;
    // The maximum decides whether there is a spindle range at all; a missing minimum alone counts
    // as 0.
    if (auto max = plain_setting(settings, keys.spindle_max)) {
        caps.spindle = SpindleRange{plain_setting(settings, keys.spindle_min).value_or(0), *max};
    }
    if (auto inches = flag_setting(settings, keys.report_inches)) {
        caps.reported_units = *inches ? ReportedUnits::Inches : ReportedUnits::Millimetres;
    }
    caps.laser_mode = flag_setting(settings, keys.laser_mode);
    // Bit 0 alone says whether homing is on, the other bits being options: 3 reads as on, 2 as
    // off.
    if (auto homing = plain_setting(settings, keys.homing_enabled)) caps.homing_enabled = (js_to_uint32(*homing) & 1) != 0;
    caps.soft_limits = flag_setting(settings, keys.soft_limits);
    caps.hard_limits = flag_setting(settings, keys.hard_limits);
    auto steps = axis_setting_values(settings, keys.steps_per_mm_base);
    auto travel = axis_setting_values(settings, keys.max_travel_base);
    // Each axis gets its own bit of the mask: with 3, X and Y are inverted and Z is not. The axes
    // listed are those that have a steps setting.
    if (auto invert = plain_setting(settings, keys.homing_dir_invert)) {
        std::uint32_t mask = js_to_uint32(*invert);
        std::vector<std::pair<char, bool>> axes;
        auto add = [&](char letter) {
            auto index = kAxes.find(letter);
            axes.emplace_back(letter, ((mask >> index) & 1) != 0);
        };
        if (!steps.empty()) {
            for (const auto& entry : steps) add(entry.first);
        } else {
            // With no steps settings to tell which axes exist, three are assumed.
            for (char letter : {'X', 'Y', 'Z'}) add(letter);
        }
        caps.homing_direction_inverted = std::move(axes);
    }
    // The loop over the axes above still reads the steps, so they may be moved out only from here
    // on.
    if (!steps.empty()) caps.steps_per_mm = std::move(steps);
    if (!travel.empty()) caps.max_travel = std::move(travel);
    for (const DestructiveCommand& command : commands) {
        caps.destructive_commands.push_back(
            DestructiveCommandInfo{std::string(command.command), std::string(command.warning)});
    }
    return caps;
}

// Fields left unset in the change produce no line. The first invalid entry returns its error and
// drops the lines gathered so far, so a change is queued whole or not at all.
SettingLines machine_settings_to_lines(const GrblSettingKeys& keys, const MachineSettingsChange& change,
                                       const SettingsMap& settings) {
    std::vector<std::string> lines;
    // Soft limits go off before homing may be switched off, and on only after
    // homing may have been switched on: the controller refuses soft limits
    // without homing.
    if (change.soft_limits && !*change.soft_limits) lines.push_back(key_value_line(keys.soft_limits, "0"));
    if (change.hard_limits) lines.push_back(key_value_line(keys.hard_limits, flag_text(*change.hard_limits)));
    if (change.homing_enabled) {
        std::uint32_t old = mask_setting(settings, keys.homing_enabled);
        // Replaces bit 0 and keeps the rest of the stored value: 7 switched off becomes 6, 2
        // switched on becomes 3.
        std::uint32_t value = (old & ~std::uint32_t{1}) | (*change.homing_enabled ? 1u : 0u);
        lines.push_back(key_value_line(keys.homing_enabled, std::to_string(value)));
    }
    if (change.homing_direction_inverted) {
        // Starting from the stored mask leaves the axes not named as they are: with mask 1,
        // switching index 1 on gives 3, and then index 0 off gives 2. If an axis is named twice,
        // the later entry wins.
        std::uint32_t mask = mask_setting(settings, keys.homing_dir_invert);
        for (const AxisFlag& entry : *change.homing_direction_inverted) {
            auto index = axis_index(upper_ascii(entry.axis));
            if (!index) {
                return std::unexpected(ControllerError{NoAxisError{"homingDirectionInverted", std::string(1, entry.axis)}});
            }
            if (entry.on) {
                mask |= (1u << *index);
            } else {
                mask &= ~(1u << *index);
            }
        }
        lines.push_back(key_value_line(keys.homing_dir_invert, std::to_string(mask)));
    }
    // An empty result means success, also when the change has no such entries; the lines are
    // appended once the whole group has proved valid.
    auto append_axes = [&](std::string_view name, std::uint32_t base,
                           const std::optional<std::vector<AxisValue>>& entries) -> std::optional<ControllerError> {
        if (!entries) return std::nullopt;
        auto axis_lines = axis_setting_lines(name, base, *entries);
        if (!axis_lines) return axis_lines.error();
        lines.insert(lines.end(), axis_lines->begin(), axis_lines->end());
        return std::nullopt;
    };
    if (auto error = append_axes("stepsPerMM", keys.steps_per_mm_base, change.steps_per_mm)) return std::unexpected(*error);
    if (auto error = append_axes("maxTravel", keys.max_travel_base, change.max_travel)) return std::unexpected(*error);
    if (change.reported_units) lines.push_back(key_value_line(keys.report_inches, flag_text(*change.reported_units)));
    if (change.spindle) {
        auto spindle_line = [&](std::string_view key, std::string_view name,
                                std::optional<double> value) -> std::optional<ControllerError> {
            if (!value) return std::nullopt;
            // The finite test is needed beside the comparison, since NaN is not less than 0 and
            // would pass it.
            if (!std::isfinite(*value) || *value < 0) return ControllerError{NegativeError{name}};
            lines.push_back(key_value_line(key, gcode::js_number_to_string(gcode::js_round(*value, 3))));
            return std::nullopt;
        };
        if (auto error = spindle_line(keys.spindle_max, "spindle.max", change.spindle->max)) return std::unexpected(*error);
        if (auto error = spindle_line(keys.spindle_min, "spindle.min", change.spindle->min)) return std::unexpected(*error);
    }
    if (change.laser_mode) lines.push_back(key_value_line(keys.laser_mode, flag_text(*change.laser_mode)));
    if (change.soft_limits && *change.soft_limits) lines.push_back(key_value_line(keys.soft_limits, "1"));
    return lines;
}

// The machine's state is checked before the lines are looked at, so during motion even an invalid
// change is answered with "must be stopped". The state is the last one reported. Every path either
// sends the reply or hands it on to the queue.
void write_controller_settings(Controller& c, SettingLines lines, ReplyTo reply) {
    const std::string& state = c.machine.status.state;
    if (state == "Run" || state == "Hold" || state == "Jog" || state == "Home") {
        send_reply(c, reply, controller_error_message(NotStoppedError{}));
        return;
    }
    if (!lines) {
        send_reply(c, reply, controller_error_message(lines.error()));
        return;
    }
    // The request is answered when the controller has answered the lines
    // (with the first "error:" among them), and the settings are read back.
    if (lines->empty()) {
        // A change with nothing to write still reads the settings back, and its request is
        // answered through that query.
        enqueue_run(c, {"$$"}, PendingReply::plain_if_wanted(reply), {});
        return;
    }
    enqueue_run(c, std::move(*lines), PendingReply::settings_write(reply), {});
}

// Sends nothing while idle. The workflow must already hold its new state when this is called, as
// the paused flag is taken from it.
void publish_run_progress(Controller& c) {
    if (c.workflow == WorkflowState::Idle) return;
    SenderSnapshot snapshot = sender_status(c.sender);
    event::RunProgress progress;
    // A hold with empty data, such as the one for a refused line, is reported as a pause without a
    // code.
    if (snapshot.hold_reason && !snapshot.hold_reason->data.empty()) progress.hold_code = snapshot.hold_reason->data;
    progress.total = snapshot.total;
    progress.received = snapshot.received;
    progress.elapsed_time = snapshot.elapsed_time;
    progress.remaining_time = snapshot.remaining_time;
    progress.paused = c.workflow == WorkflowState::Paused;
    auto laser = setting_value(c.machine.settings, "$32");
    // Compares the text itself, so only exactly "1" counts; a missing setting counts as no laser.
    progress.laser = laser && *laser == "1";
    push_event(c, std::move(progress));
}

}  // namespace cnc::controller
