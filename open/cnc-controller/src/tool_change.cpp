/*
 * Builds and queues the runs for a tool change and for probing. A tool change is a list of lines
 * with bracketed expressions plus a context holding the configured values those expressions name,
 * so a name changed in one must change in the other. Probing queues the caller's own lines and
 * marks the controller as busy until the sequence ends.
 */
#include "cnc/controller/tool_change.hpp"

#include "cnc/controller/controller.hpp"
#include "cnc/gcode/expression/builtins.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

namespace cnc::controller {

using gcode::Value;

namespace {

constexpr double kMillimetresPerInch = 25.4;

}  // namespace

std::vector<std::string> tool_change_program(const ToolChangeOptions& options) {
    // The position and spindle state are stored before M5 and the moves change them; the closing
    // lines read them back.
    std::vector<std::string> lines = {
        "%wait",
        "%_posx=posx",
        "%_posy=posy",
        "%_posz=posz",
        "%_modal_spindle=modal.spindle",
        "M5",
        "G90",
        "G53 G0 Z[tool_change_z]",
        "G53 G0 X[tool_change_x] Y[tool_change_y]",
        "%wait",
        "%msg Tool Change T[tool]",
        "M0",
        "G53 G0 X[tool_probe_x] Y[tool_probe_y]",
        "G53 G0 Z[tool_probe_z]",
        "%wait",
    };
    const auto* sequence = std::get_if<ToolChangeSequence>(&options);
    // The relative Z move is worked out from where the machine is: with tool_probe_z at -10, mposz
    // at -8 and a distance of 1 it is -3, ending 1 below tool_probe_z.
    static constexpr std::string_view kMeasure =
        "G91 [tool_probe_command] F[tool_probe_feedrate] Z[tool_probe_z - mposz - tool_probe_distance]";
    if (sequence) {
        switch (sequence->probe_mode.kind) {
        case ToolProbeModeKind::WorkOffset:
            lines.emplace_back(kMeasure);
            lines.emplace_back("G10 L20 P[mapWCSToPValue(modal.wcs)] Z[touch_plate_height]");
            break;
        case ToolProbeModeKind::ToolLengthOffset:
            lines.emplace_back(kMeasure);
            lines.emplace_back("%wait 1");
            lines.emplace_back("G43.1 Z[posz - touch_plate_height]");
            break;
        case ToolProbeModeKind::Custom:
            lines.insert(lines.end(), sequence->probe_mode.custom_lines.begin(), sequence->probe_mode.custom_lines.end());
            break;
        }
    }
    // Z moves to the change height before X and Y travel, and on the way back X and Y are restored
    // before Z comes down. G90 is needed because the measuring line leaves G91 in force.
    for (std::string_view line : {"G53 G0 Z[tool_change_z]", "G53 G0 X[tool_change_x] Y[tool_change_y]", "%wait",
                                  "%msg Restart Spindle", "M0", "G90", "G0 X[_posx] Y[_posy]", "G0 Z[_posz]",
                                  "[_modal_spindle]", "%wait 5"}) {
        lines.emplace_back(line);
    }
    return lines;
}

gcode::ExpressionContext tool_change_context(const ToolChangeOptions& options, bool inches) {
    gcode::ExpressionContext context;
    const auto* sequence = std::get_if<ToolChangeSequence>(&options);
    if (!sequence) return context;
    // Coordinates become text with fixed decimals: 25.4 gives "25.400", or "1.0000" in inches. The
    // lengths below stay numbers for use in arithmetic.
    auto coordinate = [&](double mm) {
        return Value::string(inches ? gcode::js_to_fixed(mm / kMillimetresPerInch, 4) : gcode::js_to_fixed(mm, 3));
    };
    auto length = [&](double mm) {
        return Value::number(inches ? gcode::js_round(mm / kMillimetresPerInch, 4) : gcode::js_round(mm, 3));
    };
    gcode::context_set(context, "tool_change_x", coordinate(sequence->tool_change_x));
    gcode::context_set(context, "tool_change_y", coordinate(sequence->tool_change_y));
    gcode::context_set(context, "tool_change_z", coordinate(sequence->tool_change_z));
    gcode::context_set(context, "tool_probe_x", coordinate(sequence->tool_probe_x));
    gcode::context_set(context, "tool_probe_y", coordinate(sequence->tool_probe_y));
    gcode::context_set(context, "tool_probe_z", coordinate(sequence->tool_probe_z));
    gcode::context_set(context, "tool_probe_command", Value::string(sequence->tool_probe_command));
    gcode::context_set(context, "tool_probe_distance", length(sequence->tool_probe_distance));
    gcode::context_set(context, "tool_probe_feedrate", length(sequence->tool_probe_feedrate));
    gcode::context_set(context, "touch_plate_height", length(sequence->touch_plate_height));
    gcode::context_set(context, "mapWCSToPValue", gcode::map_wcs_to_p_value_function());
    return context;
}

// Does nothing unless the options hold a ToolChangeSequence. Values are converted to inches only
// when the parser state reports G20 as its single units word.
void start_tool_change(Controller& c) {
    if (!std::holds_alternative<ToolChangeSequence>(c.tool_change_options)) return;
    auto units = parser_state_words(c.machine.parser_state, "units");
    bool inches = units && units->size() == 1 && units->front() == "G20";
    enqueue_run(c, tool_change_program(c.tool_change_options), PendingReply::none(),
                tool_change_context(c.tool_change_options, inches));
}

// Blank lines go first, so that the last one left is a real line whose reply can end the sequence.
// A refusal is told through ProbingFinished and leaves a running sequence untouched.
void start_probing(Controller& c, ReplyTo reply, std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) { return gcode::trim_unicode_white_space(line).empty(); });
    std::optional<std::string> refusal;
    if (c.probing) {
        refusal = "A probing sequence is already running.";
    } else if (lines.empty()) {
        refusal = "There is nothing to probe.";
    }
    if (refusal) {
        push_event(c, event::ProbingFinished{std::move(refusal), {}, reply});
        return;
    }
    c.probing = ProbingSequence{reply, {}};
    std::string last = std::move(lines.back());
    lines.pop_back();
    // The sequence ends with the reply to its last line, so that line is a
    // run of its own carrying the ending.
    if (!lines.empty()) enqueue_run(c, std::move(lines), PendingReply::none(), {});
    // Three lines make a run of two without a reply and then this run of one; a single line makes
    // only this run.
    enqueue_run(c, {std::move(last)}, PendingReply::probing_step(), {});
}

}  // namespace cnc::controller
