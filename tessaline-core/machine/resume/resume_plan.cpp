/*
 * Folds a program's words, line by line, into the modes and position it has reached, and turns
 * such a state into the G-code that restores it, a fingerprint and the JSON for the apps. For each
 * line the caller runs resume_line_words, then apply_resume_words, then note_plunge_feed. The
 * results live in the caller's ResumeState, warnings and PlungeFeed; nothing is kept here between
 * calls. resume_fingerprint needs a plan whose line and preamble are already filled in.
 */
#include "machine/resume/resume_plan.hpp"

#include "machine/resume/plunge_feed.hpp"

#include <cnc/gcode/gcode.hpp>
#include <cnc/gcode/js.hpp>
#include <cnc/gcode/modes.hpp>
#include <tessaline/job/product_writer.hpp>
#include <tessaline/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaline::machine {

namespace {

using cnc::gcode::Code;
using cnc::gcode::word_code;

constexpr unsigned kPlanVersion = 2;
constexpr unsigned kDecimals = 4;
constexpr double kMillimetresInAnInch = 25.4;

std::string number_text(double value) { return cnc::gcode::format_compact_number(value, kDecimals); }

std::int64_t truncate_tool(double number) {
    if (std::isnan(number)) return 0;
    if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// Equality covers kind, tool and command, so changes to T1 and T2 stay two warnings, while a
// repeated G92 is told once, at its first place.
void add_once(std::vector<ResumeWarning>& warnings, ResumeWarning warning) {
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
        warnings.push_back(std::move(warning));
    }
}

// The text of a G code that makes the restored position doubtful.
const char* coordinate_command_text(Code code) {
    // Codes are ten times the G number, G28 being 280. A null result doubles as the test for an
    // ordinary code in apply_g and note_plunge_feed.
    switch (code) {
        case 100: return "G10";
        case 280: return "G28";
        case 300: return "G30";
        case 530: return "G53";
        case 920: return "G92";
        default: return nullptr;
    }
}

// Returns whether the code is a coordinate command.
bool apply_g(Code code, ResumeState& state, std::vector<ResumeWarning>& warnings) {
    switch (code) {
        case 170: state.plane = "G17"; return false;
        case 180: state.plane = "G18"; return false;
        case 190: state.plane = "G19"; return false;
        case 200: state.inches = true; return false;
        case 210: state.inches = false; return false;
        case 900: state.relative = false; return false;
        case 910: state.relative = true; return false;
        case 930: state.inverse_time = true; return false;
        case 940: state.inverse_time = false; return false;
        case 540: state.wcs = "G54"; return false;
        case 550: state.wcs = "G55"; return false;
        case 560: state.wcs = "G56"; return false;
        case 570: state.wcs = "G57"; return false;
        case 580: state.wcs = "G58"; return false;
        case 590: state.wcs = "G59"; return false;
        default: break;
    }
    if (const char* command = coordinate_command_text(code)) {
        add_once(warnings, ResumeWarning::coordinate_command(command));
        return true;
    }
    return false;
}

// Codes are tenfold here too: M3 is 30. M7 and M8 add up until M9 clears both. An M6 before any T
// word has no tool to name and gives no warning.
void apply_m(Code code, ResumeState& state, std::vector<ResumeWarning>& warnings) {
    switch (code) {
        case 30: state.spindle = SpindleState::Cw; break;
        case 40: state.spindle = SpindleState::Ccw; break;
        case 50: state.spindle = SpindleState::Off; break;
        case 70: state.mist = true; break;
        case 80: state.flood = true; break;
        case 90: state.mist = state.flood = false; break;
        case 60:
            if (state.tool) add_once(warnings, ResumeWarning::tool_change(*state.tool));
            break;
        default: break;
    }
}

// A relative move from an unknown position leaves it unknown: with no X yet, G91 X5 changes
// nothing, while from X10 it gives 15.
void move_axis(std::optional<double>& axis, double number, bool relative) {
    if (!relative) {
        axis = number;
    } else if (axis) {
        *axis += number;
    }
}

// A whole number below 2^53 in magnitude as an integer, any other finite
// number as a double, and null for none or a non-finite one.
json::Value plan_number(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (std::trunc(*value) == *value && std::fabs(*value) < kExactIntegers) {
        return static_cast<std::int64_t>(*value);
    }
    return *value;
}

const char* spindle_text(SpindleState spindle) {
    switch (spindle) {
        case SpindleState::Cw: return "cw";
        case SpindleState::Ccw: return "ccw";
        case SpindleState::Off: break;
    }
    return "off";
}

json::Value warning_json(const ResumeWarning& warning) {
    json::Object object;
    switch (warning.kind) {
        case ResumeWarning::Kind::ToolChange:
            object.emplace("kind", "toolChange");
            object.emplace("tool", warning.tool);
            object.emplace("message", "A tool change happens before this line: make sure tool T" +
                                          std::to_string(warning.tool) + " is in the spindle.");
            break;
        case ResumeWarning::Kind::CoordinateCommand:
            object.emplace("kind", "coordinateCommand");
            object.emplace("command", warning.command);
            object.emplace("message",
                           warning.command + " appears before this line; the restored position may not match the machine.");
            break;
        case ResumeWarning::Kind::PositionUnknown:
            object.emplace("kind", "positionUnknown");
            object.emplace("message", "No X/Y position before this line: the tool won't be moved over the start point.");
            break;
    }
    return object;
}

// Optional values the program has not set by then become null rather than 0, so an app can tell a
// missing feed from F0.
json::Value state_json(const ResumeState& state) {
    json::Object object;
    object.emplace("units", state.inches ? "in" : "mm");
    object.emplace("distance", state.relative ? "relative" : "absolute");
    object.emplace("feedMode", state.inverse_time ? "inverseTime" : "unitsPerMinute");
    object.emplace("plane", state.plane);
    object.emplace("wcs", state.wcs ? json::Value(*state.wcs) : json::Value(nullptr));
    object.emplace("feed", plan_number(state.feed));
    object.emplace("spindle", spindle_text(state.spindle));
    object.emplace("spindleSpeed", plan_number(state.spindle_speed));
    object.emplace("mist", state.mist);
    object.emplace("flood", state.flood);
    object.emplace("tool", state.tool ? json::Value(*state.tool) : json::Value(nullptr));
    object.emplace("x", plan_number(state.x));
    object.emplace("y", plan_number(state.y));
    object.emplace("z", plan_number(state.z));
    return object;
}

}  // namespace

std::vector<ResumeWord> resume_line_words(std::string_view line) {
    std::vector<ResumeWord> words;
    for (const cnc::gcode::Word& word : cnc::gcode::tokenize_words(cnc::gcode::strip_comments(line))) {
        if (word.number) words.push_back(ResumeWord{word.letter, *word.number});
    }
    return words;
}

// Modes are settled in a first pass and the axes moved in a second, so word order within a line
// does not matter to a move: from X10, both "G91 X5" and "X5 G91" end at 15.
void apply_resume_words(std::span<const ResumeWord> words, ResumeState& state, std::vector<ResumeWarning>& warnings) {
    bool coordinate_command = false;
    for (const ResumeWord& word : words) {
        switch (word.letter) {
            case 'F': state.feed = word.number; break;
            case 'S': state.spindle_speed = word.number; break;
            case 'T': state.tool = truncate_tool(word.number); break;
            case 'G': coordinate_command |= apply_g(word_code(word.number), state, warnings); break;
            case 'M': apply_m(word_code(word.number), state, warnings); break;
            default: break;
        }
    }
    // A coordinate command's axis words name offsets or stored positions,
    // not where the tool goes next.
    if (coordinate_command) return;
    for (const ResumeWord& word : words) {
        switch (word.letter) {
            case 'X': move_axis(state.x, word.number, state.relative); break;
            case 'Y': move_axis(state.y, word.number, state.relative); break;
            case 'Z': move_axis(state.z, word.number, state.relative); break;
            default: break;
        }
    }
}

// Call it after apply_resume_words for the same line: feed, distance mode and units are read from
// the state the line leaves, so an F in the line itself counts. The motion mode carries over to
// later lines without a G word.
void note_plunge_feed(std::span<const ResumeWord> words, std::optional<double> z_before, const ResumeState& after,
                      PlungeFeed& plunge) {
    std::optional<double> z_word;
    for (const ResumeWord& word : words) {
        if (word.letter == 'Z') z_word = word.number;
        if (word.letter != 'G') continue;
        const Code code = word_code(word.number);
        // A coordinate command's Z is an offset or a stored position.
        if (coordinate_command_text(code)) return;
        // Rapid moves, G80 and the probing codes G38.2 to G38.5 end feed motion, so a later bare Z
        // word is not taken as a plunge.
        if (code == 0 || code == 800 || (code >= 382 && code <= 385)) plunge.feed_motion = false;
        if (code == 10 || code == 20 || code == 30) plunge.feed_motion = true;
    }
    if (!z_word || !plunge.feed_motion || after.inverse_time || !after.feed) return;
    // A relative Z tells its direction by sign alone, even when the position is unknown. An
    // absolute one needs the Z before it: from 5 to -1 is down, from 2 to 2 is not.
    const bool down = after.relative ? *z_word < 0 : z_before && after.z && *after.z < *z_before;
    if (!down) return;
    plunge.feed = after.feed;
    plunge.inches = after.inches;
}

// Converts only when the plunge and the resume state differ in units: 10 inches per minute become
// 254 in a millimetre state, and 508 millimetres per minute become 20 in an inch state.
std::optional<double> plunge_feed_in(const PlungeFeed& plunge, const ResumeState& state) {
    if (!plunge.feed) return std::nullopt;
    if (plunge.inches == state.inches) return plunge.feed;
    return plunge.inches ? *plunge.feed * kMillimetresInAnInch : *plunge.feed / kMillimetresInAnInch;
}

std::vector<std::string> resume_preamble(const ResumeState& state, bool use_program_safe_z, double program_safe_z,
                                         std::uint64_t line, const ResumeOptions& options) {
    return resume_preamble(state, use_program_safe_z, program_safe_z, line, options, std::nullopt);
}

// The order of the lines matters: modes first, since they decide how the numbers below are read,
// then the lift, the travel over the start point, spindle and coolant, the plunge, and last the
// program's own feed and modes.
std::vector<std::string> resume_preamble(const ResumeState& state, bool use_program_safe_z, double program_safe_z,
                                         std::uint64_t line, const ResumeOptions& options,
                                         std::optional<double> plunge_feed) {
    std::vector<std::string> lines;
    if (options.many_pieces) {
        lines.push_back("(Tessaline: resume piece " + std::to_string(options.piece) + ", line " +
                        std::to_string(options.source_line) + ")");
    } else {
        lines.push_back("(Tessaline: resume from line " + std::to_string(line) + ")");
    }
    lines.emplace_back(state.inches ? "G20" : "G21");
    lines.push_back(state.plane);
    // The moves below run in units per minute and absolute coordinates.
    lines.emplace_back("G94");
    lines.emplace_back("G90");
    if (state.wcs) lines.push_back(*state.wcs);

    if (options.machine_safe_z) {
        // The machine's safe height is in millimetres.
        if (state.inches) lines.emplace_back("G21");
        // G53 makes this one move in machine coordinates; the moves after it are again in the work
        // coordinate system.
        lines.push_back("G53 G0 Z" + number_text(*options.machine_safe_z));
        if (state.inches) lines.emplace_back("G20");
    } else if (use_program_safe_z) {
        lines.push_back("G0 Z" + number_text(program_safe_z));
    }
    // Both coordinates or no travel: a move with only one would leave the tool off the start
    // point.
    if (state.x && state.y) lines.push_back("G0 X" + number_text(*state.x) + " Y" + number_text(*state.y));

    if (state.spindle != SpindleState::Off) {
        const char* code = state.spindle == SpindleState::Cw ? "M3" : "M4";
        lines.push_back(state.spindle_speed ? "S" + number_text(*state.spindle_speed) + " " + code : code);
        if (options.spindle_dwell > 0.0) lines.push_back("G4 P" + number_text(options.spindle_dwell));
    }
    if (state.mist) lines.emplace_back("M7");
    if (state.flood) lines.emplace_back("M8");

    // Lower only when a lift came first. A program height is compared with Z, so a start already
    // at the highest Z gets no plunge; a machine height is in other coordinates and cannot be
    // compared.
    const bool plunge = state.z && (options.machine_safe_z || (use_program_safe_z && program_safe_z > *state.z));
    if (plunge) {
        // The recorded plunge feed comes first, then the last feed, then 4 inches or 100
        // millimetres per minute: a millimetre state with neither feed writes F100.
        const double feed = plunge_feed ? *plunge_feed : state.feed ? *state.feed : state.inches ? 4.0 : 100.0;
        lines.push_back("G1 Z" + number_text(*state.z) + " F" + number_text(feed));
    }
    // The plunge's F stays in force, so the cutting feed is set again: after a plunge at F100, the
    // program's F800 must follow. Under G93 each feed move brings its own F, so none is written.
    if (state.inverse_time) {
        lines.emplace_back("G93");
    } else if (state.feed) {
        lines.push_back("F" + number_text(*state.feed));
    }
    // Last of all, because the X, Y and Z above are absolute and would be read as distances under
    // G91.
    if (state.relative) lines.emplace_back("G91");
    return lines;
}

// Each item ends its own line, which keeps neighbouring numbers from running together. The source
// line enters only through the preamble's first line, and only for a job of many pieces. Rewording
// this text changes the fingerprints.
std::string resume_fingerprint(std::string_view program_id, const ResumePlan& plan, const ResumeOptions& options,
                               const JobIdentity& job) {
    std::string text = "tessaline resume plan " + std::to_string(kPlanVersion) + "\n";
    text.append("program ").append(program_id).append("\n");
    text += "line " + std::to_string(plan.line) + "\n";
    text += "dwell " + number_text(options.spindle_dwell) + "\n";
    text += "job " + job.id + "\n";
    text += "revision " + std::to_string(job.revision) + "\n";
    text += "piece " + std::to_string(options.piece) + "\n";
    for (const std::string& line : plan.preamble) text.append(line).append("\n");
    job::Sha256 hash;
    hash.update(text);
    return hash.finish_hex();
}

json::Value texts_to_json_array(std::span<const std::string> texts) {
    json::Array array;
    array.reserve(texts.size());
    for (const std::string& text : texts) array.emplace_back(text);
    return array;
}

// The fingerprint comes from the argument, not from plan.fingerprint, and send_index and
// source_line are left out. safeZ is null when the plan has no program height.
json::Value plan_resume(const ResumePlan& plan, std::string_view fingerprint) {
    json::Array warnings;
    warnings.reserve(plan.warnings.size());
    for (const ResumeWarning& warning : plan.warnings) warnings.push_back(warning_json(warning));
    json::Object object;
    object.emplace("version", kPlanVersion);
    object.emplace("line", plan.line);
    object.emplace("lineCount", plan.line_count);
    object.emplace("safeZ", plan_number(plan.safe_z));
    object.emplace("preamble", texts_to_json_array(plan.preamble));
    object.emplace("fingerprint", fingerprint);
    object.emplace("state", state_json(plan.state));
    object.emplace("warnings", std::move(warnings));
    return object;
}

}  // namespace tessaline::machine
