#pragma once
// The controller commands that the apps' motion, spindle, coolant, laser and
// program commands ask for, read from their argument lists (the first
// argument is element 0; a missing element reads as null).

#include "native/hub/command_args.hpp"

#include <cnc/controller/commands.hpp>
#include <tessaline/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::hub {

using Arguments = std::span<const json::Value>;

// "jog": {"axes", "feedrate" (0 when absent), "units", "distance" (1 when
// absent or null)}.
cnc::controller::MachineCommand jog_command(Arguments arguments);
// "jog:start": {"axes", "feedrate", "units"}.
cnc::controller::command::StartJog jog_start_command(Arguments arguments);
// "move:to" and "wcs:zero": {"axes"} for a move or a work zero.
cnc::controller::MachineCommand axes_command(cnc::controller::MachineCommandKind kind, Arguments arguments);
// "wcs:select": the value_text of the first argument as the name.
cnc::controller::MachineCommand select_wcs_command(Arguments arguments);
// "stop" and "gcode:stop": forced when the first argument's "force" is truthy.
// Only a forced stop stops the machine (a feed hold, then a soft reset once
// it holds): without force the server sends no more lines, and the machine
// runs out what it already holds (its planner and receive buffer), spindle
// on, before it comes to rest. Either way the run's stop line is taken
// where the machine comes to rest, and the job's end is told then.
cnc::controller::command::StopProgram stop_command(Arguments arguments);
// "spindle:on": {"direction" ("ccw" exactly for counter-clockwise), "speed"}.
cnc::controller::MachineCommand spindle_on_command(Arguments arguments);
// "coolant:set": {"mist", "flood"}, each truthy or not.
cnc::controller::MachineCommand coolant_command(Arguments arguments);
// "lasertest:on": power, duration and the maximum spindle value (1000 when
// absent or null) from the first three arguments.
cnc::controller::command::LaserTestOn laser_test_on_command(Arguments arguments);
// "laserpointer:on": the power from the first argument.
cnc::controller::command::LaserPointerOn laser_pointer_on_command(Arguments arguments);

// The texts of one macro of the machine configuration's list.
struct MacroTexts {
    std::string name;
    std::string content;
    friend bool operator==(const MacroTexts&, const MacroTexts&) = default;
};
// The first macro whose "id" is a string equal to `id`; a "name" or "content"
// that is no string gives the empty text.
std::optional<MacroTexts> macro_by_id(const json::Array& macros, std::string_view id);

}  // namespace tessaline::hub
