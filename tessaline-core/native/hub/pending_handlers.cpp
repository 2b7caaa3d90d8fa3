// Stand-ins for the hub operations of app_commands.cpp, gcode_macros.cpp,
// controller_events.cpp and machine_events.cpp until they are written: each
// takes what it is given and does nothing, so that the hub links and its
// other operations can be built and tested. An acknowledgement handed in is
// released unanswered.

#include "native/hub/hub.hpp"

namespace tessaline::hub {

void hub_run_command(Hub&, std::string_view, json::Array, Acknowledgement, CommandOrigin) {}

void run_gcode_command(Hub&, const json::Array&, Acknowledgement, CommandOrigin) {}

void run_macro_command(Hub&, const json::Array&, Acknowledgement, CommandOrigin) {}

void hub_fan_out_controller_event(Hub&, cc::ControllerEvent) {}

void publish_machine_event(Hub&, MachineEvent) {}

}  // namespace tessaline::hub
