#pragma once
// How the controller treats M6, and the manual tool-change macro: park the
// spindle, let the operator swap the tool, measure it on a touch plate or
// tool setter, apply the measurement and go back to where the job was.

#include "cnc/gcode/expression/value.hpp"

#include <string>
#include <variant>
#include <vector>

namespace cnc::controller {

enum class ToolProbeModeKind : std::uint8_t { WorkOffset, ToolLengthOffset, Custom };

struct ToolProbeMode {
    ToolProbeModeKind kind = ToolProbeModeKind::WorkOffset;
    std::vector<std::string> custom_lines;  // Custom: replace the measuring lines
    friend bool operator==(const ToolProbeMode&, const ToolProbeMode&) = default;
};

// Lengths in millimetres, positions in machine coordinates.
struct ToolChangeSequence {
    std::string tool_probe_command = "G38.2";
    ToolProbeMode probe_mode;
    double tool_change_x = 0;
    double tool_change_y = 0;
    double tool_change_z = 0;
    double tool_probe_x = 0;
    double tool_probe_y = 0;
    double tool_probe_z = 0;
    double tool_probe_distance = 0;
    double tool_probe_feedrate = 0;
    double touch_plate_height = 0;
    friend bool operator==(const ToolChangeSequence&, const ToolChangeSequence&) = default;
};

struct ToolChangePass {
    friend bool operator==(const ToolChangePass&, const ToolChangePass&) = default;
};
struct ToolChangePause {
    friend bool operator==(const ToolChangePause&, const ToolChangePause&) = default;
};

// Pass writes M6 unchanged; Pause comments it out and holds; Sequence also
// runs the tool-change macro.
using ToolChangeOptions = std::variant<ToolChangePass, ToolChangePause, ToolChangeSequence>;

std::vector<std::string> tool_change_program(const ToolChangeOptions& options);
gcode::ExpressionContext tool_change_context(const ToolChangeOptions& options, bool inches);

}  // namespace cnc::controller
