#pragma once
// The gate of the apps' commands: whether a command may reach the machine
// now, judged from the sender's state without asking the machine. Commands
// that stop, hold, resume, reset, override or only read always pass; job
// commands need an idle machine; every other command waits while a program
// runs and, while it is paused, until the machine has answered every line
// sent.

#include <optional>
#include <string_view>

#include "cnc/controller/controller.hpp"
#include "cnc/controller/controller_error.hpp"

namespace tessaline::machine {

// None when the command passes. Names are matched byte for byte, so "Stop"
// is not "stop". `all_lines_answered`: the controller has answered at least
// as many program lines as the sender has sent.
std::optional<cnc::controller::CommandRefusal> classify_command(bool all_lines_answered,
                                                                cnc::controller::WorkflowState state,
                                                                std::string_view name);

// The gate of a machine in alarm (`state` is the last report's state name):
// a command that would move the machine, set or select an offset, probe or
// feed lines is refused, so that the app hears why instead of the lines
// going nowhere (the firmware would refuse them, and the feeder writes
// nothing in alarm). Unlocking, homing, resets, stops, status and settings
// pass.
std::optional<cnc::controller::CommandRefusal> classify_in_alarm(std::string_view state, std::string_view name);

}  // namespace tessaline::machine
