#pragma once
// The machine settings in the apps' vocabulary (units, spindle range, laser
// mode, homing, limits, steps and travel per axis, homing direction per
// axis) rather than GRBL's numbered "$" settings: outward the payload of
// "controller:capabilities", inward the body of "settings:write".

#include <expected>
#include <string>

#include "cnc/controller/controller_settings.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::native {

// The capabilities document. "firmware" is always "Grbl", whatever family
// the controller detected; what the settings do not tell is null;
// "destructiveCommands" lists {"explanation", "prefix"} in order.
json::Value capabilities_json(const cnc::controller::ControllerCapabilities& capabilities);

// Checks a "settings:write" body member by member in a fixed order and stops
// at the first refusal, whose text is meant for the app's user. Names are
// checked before any value. Per-axis lists come upper-case in the axis order
// X, Y, Z, A, B, C; an empty object gives an empty list, which differs from
// not given.
std::expected<cnc::controller::MachineSettingsChange, std::string> parse_machine_settings(const json::Value& body);

}  // namespace tessaline::native
