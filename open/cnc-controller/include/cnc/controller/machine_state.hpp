#pragma once
// What the firmware last said about the machine, kept up to date from every
// parsed reply line. A GRBL controller reports either machine or work
// positions and the work offset only now and then, so a status report is
// merged into the kept one: what it leaves out is completed from the offset
// or keeps its last known value.

#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/settings_map.hpp"

#include <functional>
#include <map>
#include <string>

namespace cnc::controller {

// Named parameters ("G54", "G28", "G92", "TLO", "PRB", ...), ordered by name.
using ParameterMap = std::map<std::string, ParameterValue, std::less<>>;

// A new controller's status: no state, both positions "0.000" three times,
// everything else absent, empty or zero.
StatusReport default_status_report();

struct MachineState {
    StatusReport status = default_status_report();
    ParserState parser_state = default_parser_state();
    std::string firmware_version;
    SettingsMap settings;
    ParameterMap parameters;
};

// Applies one parsed line: an alarm sets the state to "Alarm" at once, a
// status report is merged, a "$G" report replaces the parser state whole, a
// parameter or setting line stores its value, a banner sets the firmware
// version; every other kind changes nothing.
void apply_reply_line(MachineState& state, const GrblLine& line);

// Merges a received report into the kept one. A position the report leaves
// out is computed from the other one and the work offset (the report's, else
// the kept one, else none), with as many decimals as the firmware used.
void merge_status_report(StatusReport& kept, const StatusReport& received);

// The parser state shows the spindle on (M3 or M4 in the "spindle" group).
bool spindle_running(const ParserState& parser_state);

}  // namespace cnc::controller
