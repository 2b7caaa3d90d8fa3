#pragma once
// The payloads of "controller:state" and "controller:settings", built from
// the controller's own records as a CNCjs Grbl controller reports them. The
// hub sends each after the controller type "Grbl".

#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/machine_state.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::native {

// {"status": {...}, "parserstate": {...}}. Positions stay the firmware's
// texts; counts, rates and overrides are numbers. A value the report did not
// give is left out, except the pins ("") and the overrides ([]).
json::Value controller_state_json(const cnc::controller::StatusReport& status,
                                  const cnc::controller::ParserState& parser);

// {"parameters": {...}, "settings": {...}, "version": ...} from what the
// firmware reported about itself: its version text, its "$" settings as
// texts and its named parameters.
json::Value controller_settings_json(const cnc::controller::MachineState& machine);

}  // namespace tessaline::native
