/*
 * Reads the JSON arguments of the apps' commands into the controller library's typed commands.
 * Most builders take named members of the first argument through first_member; the laser commands
 * and the coordinate system choice read arguments by position. Missing values come through as null
 * and are turned into a value by the conversion or by a default here, so no builder has an error
 * to return.
 */
#include "native/hub/app_command_args.hpp"

#include "machine/config/json_number.hpp"

namespace tessaline::hub {

namespace {

const json::Value& first_member(Arguments arguments, std::string_view name) {
    return member(argument(arguments, 0), name);
}

// Text is not made from other types: a name given as the number 12 reads as empty, not as "12".
std::string text_member(const json::Value& value, std::string_view name) {
    const json::Value& found = member(value, name);
    return found.is_string() ? found.as_string() : std::string();
}

}  // namespace

cnc::controller::MachineCommand jog_command(Arguments arguments) {
    auto command = cnc::controller::MachineCommand::of(cnc::controller::MachineCommandKind::Jog);
    command.axes = axes_from_json(first_member(arguments, "axes"));
    command.feed_rate = machine::json_number(first_member(arguments, "feedrate"));
    command.inches = is_inches(first_member(arguments, "units"));
    const json::Value& distance = first_member(arguments, "distance");
    // The null check comes first because the factor of a jog without a distance is 1, whereas a
    // missing feedrate reads as 0.
    command.distance_factor = distance.is_null() ? 1 : machine::json_number(distance);
    return command;
}

cnc::controller::command::StartJog jog_start_command(Arguments arguments) {
    return {axes_from_json(first_member(arguments, "axes")), machine::json_number(first_member(arguments, "feedrate")),
            is_inches(first_member(arguments, "units"))};
}

cnc::controller::MachineCommand axes_command(cnc::controller::MachineCommandKind kind, Arguments arguments) {
    auto command = cnc::controller::MachineCommand::of(kind);
    command.axes = axes_from_json(first_member(arguments, "axes"));
    return command;
}

cnc::controller::MachineCommand select_wcs_command(Arguments arguments) {
    auto command = cnc::controller::MachineCommand::of(cnc::controller::MachineCommandKind::SelectWorkCoordinateSystem);
    command.name = value_text(argument(arguments, 0));
    return command;
}

cnc::controller::command::StopProgram stop_command(Arguments arguments) {
    // The command gate's log also calls this to tell a forced stop from a plain one, so the log
    // and the command sent read "force" alike.
    return {json_truthy(first_member(arguments, "force"))};
}

cnc::controller::MachineCommand spindle_on_command(Arguments arguments) {
    auto command = cnc::controller::MachineCommand::of(cnc::controller::MachineCommandKind::SpindleOn);
    const json::Value& direction = first_member(arguments, "direction");
    // The comparison is exact, so "CCW", a missing direction or one that is no string all leave
    // the spindle clockwise.
    command.counter_clockwise = direction.is_string() && direction.as_string() == "ccw";
    command.speed = machine::json_number(first_member(arguments, "speed"));
    return command;
}

cnc::controller::MachineCommand coolant_command(Arguments arguments) {
    auto command = cnc::controller::MachineCommand::of(cnc::controller::MachineCommandKind::SetCoolant);
    // Both flags are set on every call, so a request that names only mist still decides flood.
    command.mist = json_truthy(first_member(arguments, "mist"));
    command.flood = json_truthy(first_member(arguments, "flood"));
    return command;
}

cnc::controller::command::LaserTestOn laser_test_on_command(Arguments arguments) {
    // Arguments 500 and 2 alone give power 500, duration 2 and a maximum of 1000.
    const json::Value& max_spindle = argument(arguments, 2);
    return {machine::json_number(argument(arguments, 0)), machine::json_number(argument(arguments, 1)),
            max_spindle.is_null() ? 1000 : machine::json_number(max_spindle)};
}

cnc::controller::command::LaserPointerOn laser_pointer_on_command(Arguments arguments) {
    return {machine::json_number(argument(arguments, 0))};
}

std::optional<MacroTexts> macro_by_id(const json::Array& macros, std::string_view id) {
    for (const json::Value& macro : macros) {
        const json::Value& macro_id = member(macro, "id");
        // An id stored as a number never matches, even when its digits are those asked for. Where
        // two macros share an id, the earlier one wins.
        if (macro_id.is_string() && macro_id.as_string() == id)
            return MacroTexts{text_member(macro, "name"), text_member(macro, "content")};
    }
    return std::nullopt;
}

}  // namespace tessaline::hub
