/*
 * Answers queued lines one at a time and turns G-code into queued motions. A line is upper-cased,
 * sent by its first characters either to a "$" handler or to the block path, and answered into the
 * reply buffer. A block takes two steps: its words are applied first, modal ones straight to the
 * machine and the rest into a Block, and then the block's one action runs. Targets start from the
 * planned position, not from where the tool is now. A dwell sets the waiting flag, which holds
 * back both its own "ok" and the lines behind it. Check mode runs the same two steps on a copy.
 */
#include "machine/simulator/interpreter.hpp"

#include <cnc/gcode/js.hpp>
#include <cnc/gcode/unicode_text.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::simulator {
namespace {

// Motion stops taking lines while this many motions are queued.
constexpr std::size_t kMotionQueueSize = 15;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// There is no exponent among these, so X1E2 splits into the words X1 and E2, and the block is then
// refused at the E.
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_copy(std::string_view text) {
    std::string upper(text);
    for (auto& c : upper) c = ascii_upper(c);
    return upper;
}

// G and M codes as integers, 10 × value, so that G38.2 is 382. Only a value
// that is exactly such a code counts: G1.04 is no G1, nor G38.15 a G38.2.
std::optional<long long> code_of(double value) {
    // Rounding absorbs the noise of the multiplication, and dividing back tests that nothing else
    // was lost: 38.15 may round to 382, but 382 / 10 is 38.2, so it is refused.
    double scaled = std::round(value * 10.0);
    // The negated test also turns away a value that is not a number, and the bound keeps the cast
    // below within range.
    if (!(std::abs(scaled) < 1e15)) return std::nullopt;
    const auto code = static_cast<long long>(scaled);
    if (static_cast<double>(code) / 10.0 != value) return std::nullopt;
    return code;
}

void reply_error(SimulatedGrbl& grbl, int code) { reply_line(grbl, fmt::format("error:{}", code)); }

// Tells whether a line must wait until the queued motions have run. It expects upper-case text.
// Jogs are tested first because their "=" would make them look like setting writes, and a line
// that cannot be parsed does not wait, so its error comes at once.
bool needs_empty_queue(std::string_view upper) {
    if (upper.starts_with("$J=")) return false;
    if (upper.starts_with("$")) return upper == "$H" || upper.find('=') != std::string_view::npos;
    auto words = parse_sim_words(upper);
    if (!words) return false;
    for (const auto& word : *words) {
        auto code = code_of(word.value);
        if (!code) continue;
        if (word.letter == 'G') {
            // Codes are ten times the value and the letter matters: 40 is G4 here and M4 below,
            // and M3 is 30 while M30 would be 300.
            switch (*code) {
                case 40: case 100: case 281: case 301: case 382: case 383: case 384: case 385: return true;
                default: break;
            }
        } else if (word.letter == 'M') {
            switch (*code) {
                case 0: case 10: case 30: case 40: case 50: case 70: case 80: case 90: return true;
                default: break;
            }
        }
    }
    return false;
}

// Whole numbers without decimals, others in their shortest form: F1500, F1500.5.
std::string format_modal_number(double value) {
    // Adding zero turns a negative zero into a plain one, so that "-0" is never printed.
    value += 0.0;
    if (std::trunc(value) == value) return fmt::format("{:.0f}", value);
    return cnc::gcode::js_number_to_string(value);
}

// Axis values as written, before units and offsets. An empty axis was not named, which differs
// from one given as 0.
struct Axes {
    std::optional<double> x, y, z;
    bool any() const { return x || y || z; }
};

// Works out a target in machine millimetres; an axis that is not named keeps its planned value.
// With X planned at 10 and a work offset of 100, X5 gives 105 when absolute, 15 when relative and
// 5 in machine coordinates, where the offsets and the absolute flag do not count.
Vec3 target_of(const SimulatedGrbl& grbl, const Axes& axes, double unit, bool absolute, bool machine) {
    Vec3 target = grbl.planned;
    auto apply = [&](const std::optional<double>& value, double& out, double offset, double planned) {
        if (!value) return;
        if (machine) {
            out = *value * unit;
        } else if (absolute) {
            out = offset + *value * unit;
        } else {
            out = planned + *value * unit;
        }
    };
    const Vec3& wcs = grbl.coordinate_offsets[grbl.coordinate_system];
    apply(axes.x, target.x, wcs.x + grbl.g92_offset.x, grbl.planned.x);
    apply(axes.y, target.y, wcs.y + grbl.g92_offset.y, grbl.planned.y);
    // The tool length shifts Z alone. The G10 L20 and G92 branches of execute_block subtract the
    // same terms, so the sums must change together.
    apply(axes.z, target.z, wcs.z + grbl.g92_offset.z + grbl.tool_length_offset, grbl.planned.z);
    return target;
}

void answer_settings(SimulatedGrbl& grbl) {
    for (const auto& row : grbl.settings) reply_line(grbl, fmt::format("${}={}", row.number, row.value));
    reply_line(grbl, "ok");
}

void answer_parameters(SimulatedGrbl& grbl) {
    for (int system = 0; system < 6; ++system) {
        // Indexes 0 to 5 stand for G54 to G59.
        reply_line(grbl, fmt::format("[G{}:{}]", 54 + system, format_position(grbl.coordinate_offsets[system])));
    }
    reply_line(grbl, fmt::format("[G28:{}]", format_position(grbl.g28_position)));
    reply_line(grbl, fmt::format("[G30:{}]", format_position(grbl.g30_position)));
    reply_line(grbl, fmt::format("[G92:{}]", format_position(grbl.g92_offset)));
    reply_line(grbl, fmt::format("[TLO:{:.3f}]", grbl.tool_length_offset + 0.0));
    // A probe without an outcome yet is reported as 0.
    reply_line(grbl, fmt::format("[PRB:{}:{}]", format_position(grbl.probe.position), grbl.probe.outcome.value_or(0)));
    reply_line(grbl, "ok");
}

// The feed is printed as stored, in millimetres, even while G20 is active. G94 is fixed text,
// since apply_g accepts that word without storing anything.
void answer_parser_state(SimulatedGrbl& grbl) {
    std::string_view coolant = grbl.mist && grbl.flood ? "M7 M8" : grbl.flood ? "M8" : grbl.mist ? "M7" : "M9";
    reply_line(grbl, fmt::format("[GC:{} G{} {} {} {} G94 {} {} T{} F{} S{}]", motion_mode_text(grbl.motion_mode),
                                 54 + grbl.coordinate_system, grbl.plane_g17 ? "G17" : "G18",
                                 grbl.inches ? "G20" : "G21", grbl.absolute ? "G90" : "G91",
                                 spindle_text(grbl.spindle), coolant, grbl.tool, format_modal_number(grbl.feed_rate),
                                 format_modal_number(grbl.spindle_speed)));
    reply_line(grbl, "ok");
}

void answer_check_mode(SimulatedGrbl& grbl) {
    if (grbl.mode == SimMode::Check) {
        // Leaving check mode goes through a full soft reset, and the message follows whatever the
        // reset itself does to the machine.
        soft_reset(grbl);
        reply_line(grbl, "[MSG:Disabled]");
        reply_line(grbl, "ok");
    } else if (grbl.mode == SimMode::Normal && grbl.motions.empty()) {
        grbl.mode = SimMode::Check;
        // Dropping the last run makes check_block start its next one from the machine's present
        // position and offsets.
        grbl.check_run.reset();
        reply_line(grbl, "[MSG:Enabled]");
        reply_line(grbl, "ok");
    } else {
        reply_error(grbl, 8);
    }
}

// Reads a setting number of plain digits with an optional plus sign; empty text or a number past
// 65535 gives none.
std::optional<std::uint16_t> read_setting_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the sum small: it is at most 655359 before the test, so a
        // long run of digits cannot wrap round to a valid number.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Truncates toward zero, saturating at the limits of a signed 64-bit integer;
// a value that is not a number gives 0.
long long truncate_saturating(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

// Writes a setting that already exists; an unknown number gets error 3 and adds no row. The line
// starts with "$", so the "=" is at position 1 or later and the length passed to substr cannot
// wrap.
void answer_setting_write(SimulatedGrbl& grbl, std::string_view line) {
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return reply_error(grbl, 3);
    auto number = read_setting_number(line.substr(1, equals - 1));
    auto value = read_real(line.substr(equals + 1));
    // Infinity and NaN read as numbers, but no setting may hold them: a row
    // keeps the form of its old text, and "nan" there would turn every later
    // write to it into a whole number.
    if (!number || !value || !std::isfinite(*value)) return reply_error(grbl, 3);
    for (auto& row : grbl.settings) {
        if (row.number != *number) continue;
        // The old text decides the form of the new one: writing 300 over "250.000" stores
        // "300.000", while writing 2.7 over "1" stores "2".
        if (row.value.find('.') != std::string::npos) {
            row.value = fmt::format("{:.3f}", *value + 0.0);
        } else {
            row.value = fmt::format("{}", truncate_saturating(*value));
        }
        return reply_line(grbl, "ok");
    }
    reply_error(grbl, 3);
}

void answer_reset_command(SimulatedGrbl& grbl, std::string_view line) {
    // "*" passes both this test and the one for the settings below, so it clears the offsets and
    // stored positions and restores the default settings too.
    if (line == "$RST=#" || line == "$RST=*") {
        for (auto& offset : grbl.coordinate_offsets) offset = {};
        grbl.g28_position = {};
        grbl.g30_position = {};
    }
    if (line == "$RST=$" || line == "$RST=*") grbl.settings = default_sim_settings();
    reply_line(grbl, "ok");
}

// Checks a jog completely before it changes the machine. The words go into local copies of the
// modal state, so a G20 or G91 in a jog does not outlast it.
void answer_jog(SimulatedGrbl& grbl, std::string_view line) {
    if (grbl.mode == SimMode::Alarm) return reply_error(grbl, 9);
    if (grbl.mode == SimMode::Check) return reply_error(grbl, 8);
    // A jog may queue behind other jogs but not behind program motion. Jogs do not wait for an
    // empty queue, so this case is met while a program is moving.
    for (const auto& motion : grbl.motions) {
        if (motion.kind != MotionKind::Jog) return reply_error(grbl, 8);
    }
    auto words = parse_sim_words(line.substr(3));
    if (!words) return reply_error(grbl, words.error());
    std::optional<double> feed;
    bool inches = grbl.inches;
    bool absolute = grbl.absolute;
    bool machine = false;
    Axes axes;
    for (const auto& word : *words) {
        switch (word.letter) {
            case 'F': feed = word.value; break;
            case 'X': axes.x = word.value; break;
            case 'Y': axes.y = word.value; break;
            case 'Z': axes.z = word.value; break;
            case 'G': {
                auto code = code_of(word.value).value_or(-1);
                if (code == 200) inches = true;
                else if (code == 210) inches = false;
                else if (code == 900) absolute = true;
                else if (code == 910) absolute = false;
                else if (code == 530) machine = true;
                else return reply_error(grbl, 16);
                break;
            }
            default: return reply_error(grbl, 16);
        }
    }
    // A jog must bring its own feed; the modal feed rate is not used.
    if (!feed || !(*feed > 0)) return reply_error(grbl, 22);
    // The unit is chosen after all words are read, so a G20 also covers axis words and a feed
    // written before it.
    const double unit = inches ? 25.4 : 1.0;
    auto check = clamp_to_travel(grbl, target_of(grbl, axes, unit, absolute, machine));
    if (check.verdict == TravelVerdict::SoftLimit) return reply_error(grbl, 15);
    // The next jog or block starts from the clamped point, so a jog cut short at the edge of
    // travel does not shift later relative moves.
    grbl.planned = check.clamped;
    SimMotion jog;
    jog.kind = MotionKind::Jog;
    jog.target = check.clamped;
    // In inches, F10 becomes a feed of 254 millimetres.
    jog.feed = *feed * unit;
    jog.hard_limit = check.verdict == TravelVerdict::HardLimit;
    grbl.motions.push_back(jog);
    reply_line(grbl, "ok");
}

enum class G92Action { None, Set, Clear };
enum class HomeAction { None, Go28, Go30, Store28, Store30 };

// What one block asks for, as opposed to modal state, which goes straight to the machine. Numbers
// stay as written, since a G20 or G10 later in the same line can still decide their meaning. A
// letter given twice keeps its last value.
struct Block {
    Axes axes;
    std::optional<double> i, j, r, p, l;
    bool dwell = false;
    bool coordinate_data = false;
    G92Action g92 = G92Action::None;
    bool tool_length = false;
    bool machine = false;
    HomeAction home = HomeAction::None;
    std::optional<MotionMode> motion;
};

// Applies one G word; false when the value is refused.
bool apply_g(SimulatedGrbl& grbl, Block& block, long long code) {
    // Some codes change the machine here and now; those that need axis or parameter words only
    // leave a mark for execute_block, because such words may still follow in the line.
    switch (code) {
        case 0: block.motion = MotionMode::G0; return true;
        case 10: block.motion = MotionMode::G1; return true;
        case 20: block.motion = MotionMode::G2; return true;
        case 30: block.motion = MotionMode::G3; return true;
        case 382: block.motion = MotionMode::G38_2; return true;
        case 383: block.motion = MotionMode::G38_3; return true;
        case 384: block.motion = MotionMode::G38_4; return true;
        case 385: block.motion = MotionMode::G38_5; return true;
        case 800: block.motion = MotionMode::G80; return true;
        case 40: block.dwell = true; return true;
        case 100: block.coordinate_data = true; return true;
        case 170: grbl.plane_g17 = true; return true;
        case 180: case 190: grbl.plane_g17 = false; return true;
        case 200: grbl.inches = true; return true;
        case 210: grbl.inches = false; return true;
        case 280: block.home = HomeAction::Go28; return true;
        case 300: block.home = HomeAction::Go30; return true;
        case 281: block.home = HomeAction::Store28; return true;
        case 301: block.home = HomeAction::Store30; return true;
        case 431: block.tool_length = true; return true;
        case 490: grbl.tool_length_offset = 0; return true;
        case 530: block.machine = true; return true;
        case 540: case 550: case 560: case 570: case 580: case 590:
            // For G56 the code is 560, and 560 / 10 - 54 gives index 2.
            grbl.coordinate_system = static_cast<int>(code / 10 - 54);
            return true;
        case 900: grbl.absolute = true; return true;
        case 910: grbl.absolute = false; return true;
        // Accepted without effect, so that programs that state these modes are not refused.
        case 400: case 610: case 911: case 930: case 940: return true;
        case 920: block.g92 = G92Action::Set; return true;
        case 921: block.g92 = G92Action::Clear; return true;
        default: return false;
    }
}

// Applies one M word at once; false when it is unknown. Its effect stays even when a later word or
// the block's action is refused.
bool apply_m(SimulatedGrbl& grbl, long long code) {
    switch (code) {
        // The hold set here is released by the "~" byte in the realtime handling.
        case 0: case 10: grbl.hold = true; return true;
        case 20: case 300:
            reset_program_modes(grbl);
            // Index 0 is G54.
            grbl.coordinate_system = 0;
            return true;
        case 30: grbl.spindle = Spindle::M3; return true;
        case 40: grbl.spindle = Spindle::M4; return true;
        case 50: grbl.spindle = Spindle::M5; return true;
        case 60: return true;
        case 70: grbl.mist = true; return true;
        case 80: grbl.flood = true; return true;
        case 90: grbl.mist = false; grbl.flood = false; return true;
        default: return false;
    }
}

// The spindle speed kept within $31..$30. When $31 exceeds $30 there is no
// valid range; the largest speed wins then, as a real controller's output does.
double clamp_spindle_speed(const SimulatedGrbl& grbl, double value) {
    const double smallest = setting_number(grbl, 31);
    const double largest = setting_number(grbl, 30);
    // The upper limit is applied last, which is what makes it win: with $31 at 2000 and $30 at
    // 1000, every speed comes out as 1000.
    return std::min(std::max(value, smallest), largest);
}

// Executes the block's action; returns the error code of a refusal.
std::optional<int> execute_block(SimulatedGrbl& grbl, const Block& block) {
    // The tests below run in a fixed order and the first that matches ends the block, so one block
    // performs one kind of action. By now the block's own G20 or G21 has taken effect.
    const double unit = grbl.inches ? 25.4 : 1.0;
    const Axes& axes = block.axes;
    if (block.dwell) {
        SimMotion dwell;
        dwell.kind = MotionKind::Dwell;
        // The dwell stays at the planned position, so it moves nothing while it takes its place in
        // the motion queue.
        dwell.target = grbl.planned;
        dwell.feed = 1.0;
        dwell.ok_at_end = true;
        dwell.seconds = block.p.value_or(0);
        grbl.motions.push_back(dwell);
        // While this is set, answer_block sends no "ok" and interpret_lines takes no further line;
        // the reply is left to the end of the motion.
        grbl.waiting = true;
        return std::nullopt;
    }
    if (block.coordinate_data) {
        int system = grbl.coordinate_system;
        if (block.p) {
            // P picks the system by its whole part: P1 is G54, P6.9 is still G59, and P7 is
            // refused with 29. Without P, or with P below 1, the active system is changed.
            const double whole = std::trunc(*block.p);
            if (whole >= 1) {
                if (whole >= 7) return 29;
                system = static_cast<int>(whole) - 1;
            }
        }
        Vec3& offset = grbl.coordinate_offsets[system];
        if (block.l && *block.l == 2) {
            if (axes.x) offset.x = *axes.x * unit;
            if (axes.y) offset.y = *axes.y * unit;
            if (axes.z) offset.z = *axes.z * unit;
        } else if (block.l && *block.l == 20) {
            // L2 stores the value itself; L20 stores the offset that makes the planned position
            // read as the value. With X planned at 100 and no G92 offset, X10 stores 90, so a
            // later absolute X10 leads back to 100.
            if (axes.x) offset.x = grbl.planned.x - *axes.x * unit - grbl.g92_offset.x;
            if (axes.y) offset.y = grbl.planned.y - *axes.y * unit - grbl.g92_offset.y;
            if (axes.z) offset.z = grbl.planned.z - *axes.z * unit - grbl.g92_offset.z - grbl.tool_length_offset;
        } else if (axes.any()) {
            return 20;
        }
        return std::nullopt;
    }
    if (block.g92 != G92Action::None) {
        grbl.g92_offset = {};
        if (block.g92 == G92Action::Set) {
            const Vec3& wcs = grbl.coordinate_offsets[grbl.coordinate_system];
            // Chosen so that the planned position reads as the given value: with X planned at 50
            // and a work offset of 20, X0 stores 30, and target_of then turns X0 into 20 + 30 =
            // 50.
            if (axes.x) grbl.g92_offset.x = grbl.planned.x - wcs.x - *axes.x * unit;
            if (axes.y) grbl.g92_offset.y = grbl.planned.y - wcs.y - *axes.y * unit;
            if (axes.z) grbl.g92_offset.z = grbl.planned.z - wcs.z - *axes.z * unit - grbl.tool_length_offset;
        }
        return std::nullopt;
    }
    if (block.tool_length) {
        grbl.tool_length_offset = axes.z ? *axes.z * unit : 0;
        return std::nullopt;
    }
    switch (block.home) {
        // Stored in machine coordinates, so later changes to work offsets do not move it.
        // needs_empty_queue holds this line back until earlier motions have run.
        case HomeAction::Store28: grbl.g28_position = grbl.planned; return std::nullopt;
        case HomeAction::Store30: grbl.g30_position = grbl.planned; return std::nullopt;
        case HomeAction::Go28:
        case HomeAction::Go30: {
            // Axis words name a point to pass on the way; without them the tool goes straight to
            // the stored position.
            if (axes.any()) queue_move(grbl, target_of(grbl, axes, unit, grbl.absolute, false), MotionKind::Rapid, 0);
            // An alarm on the way ends the block: nothing more may move.
            if (grbl.mode != SimMode::Alarm) {
                queue_move(grbl, block.home == HomeAction::Go28 ? grbl.g28_position : grbl.g30_position,
                           MotionKind::Rapid, 0);
            }
            return std::nullopt;
        }
        case HomeAction::None: break;
    }
    // The mode is kept before anything can end or refuse the block, so a line with G1 alone sets
    // the mode for a later line with just X10.
    if (block.motion) grbl.motion_mode = *block.motion;
    if (!axes.any()) return std::nullopt;
    const Vec3 target = target_of(grbl, axes, unit, grbl.absolute, block.machine);
    switch (grbl.motion_mode) {
        case MotionMode::G80: return 31;
        case MotionMode::G0: queue_move(grbl, target, MotionKind::Rapid, 0); return std::nullopt;
        case MotionMode::G1:
            // Refusing before the move is queued leaves the planned position as it was. Rapids
            // need no feed rate.
            if (!(grbl.feed_rate > 0)) return 22;
            queue_move(grbl, target, MotionKind::Feed, grbl.feed_rate);
            return std::nullopt;
        case MotionMode::G2:
        case MotionMode::G3: {
            if (!(grbl.feed_rate > 0)) return 22;
            std::optional<double> r;
            if (block.r) r = *block.r * unit;
            if (!queue_arc(grbl, target, block.i.value_or(0) * unit, block.j.value_or(0) * unit, r,
                           grbl.motion_mode == MotionMode::G2)) {
                return 33;
            }
            return std::nullopt;
        }
        case MotionMode::G38_2:
        case MotionMode::G38_3:
        case MotionMode::G38_4:
        // A probe checks its own conditions: the code that queue_probe returns, if there is one,
        // becomes the block's error.
        case MotionMode::G38_5: return queue_probe(grbl, target, grbl.feed_rate, grbl.motion_mode);
    }
    return std::nullopt;
}

// Applies the block's words in the order written; error 20 stops at the
// refused word, and the words before it keep their effect.
std::optional<int> apply_words(SimulatedGrbl& grbl, const std::vector<SimWord>& words, Block& block) {
    for (const auto& word : words) {
        switch (word.letter) {
            // Kept in millimetres, so a later change of units does not alter the feed: F10 under
            // G20 is stored as 254.
            case 'F': grbl.feed_rate = grbl.inches ? word.value * 25.4 : word.value; break;
            case 'G': {
                auto code = code_of(word.value);
                if (!code || !apply_g(grbl, block, *code)) return 20;
                break;
            }
            case 'M': {
                auto code = code_of(word.value);
                if (!code || !apply_m(grbl, *code)) return 20;
                break;
            }
            case 'I': block.i = word.value; break;
            case 'J': block.j = word.value; break;
            case 'R': block.r = word.value; break;
            case 'P': block.p = word.value; break;
            case 'L': block.l = word.value; break;
            case 'X': block.axes.x = word.value; break;
            case 'Y': block.axes.y = word.value; break;
            case 'Z': block.axes.z = word.value; break;
            case 'K': case 'N': break;
            case 'S': grbl.spindle_speed = clamp_spindle_speed(grbl, word.value); break;
            // The value is limited before the cast, because converting a double outside the range
            // of the integer is undefined. T-1 gives 0, and T3.7 gives 3.
            case 'T': grbl.tool = static_cast<std::uint32_t>(std::min(std::max(word.value, 0.0), 4294967295.0)); break;
            default: return 20;
        }
    }
    return std::nullopt;
}

// Takes the state that blocks in check mode must hand on to each other. The braces follow the
// field order of CheckRun; the coordinate offsets are left blank there and copied afterwards.
CheckRun check_run_of(const SimulatedGrbl& grbl) {
    CheckRun run{grbl.planned, {}, grbl.g92_offset, grbl.tool_length_offset,
                 grbl.g28_position, grbl.g30_position, grbl.motion_mode};
    std::ranges::copy(grbl.coordinate_offsets, run.coordinate_offsets.begin());
    return run;
}

// The reverse of check_run_of. A field added to one must be added to the other, or it falls back
// to the machine's own value at each checked block.
void carry_check_run(const CheckRun& run, SimulatedGrbl& grbl) {
    grbl.planned = run.planned;
    std::ranges::copy(run.coordinate_offsets, std::begin(grbl.coordinate_offsets));
    grbl.g92_offset = run.g92_offset;
    grbl.tool_length_offset = run.tool_length_offset;
    grbl.g28_position = run.g28_position;
    grbl.g30_position = run.g30_position;
    grbl.motion_mode = run.motion_mode;
}

// Check mode exists to find the blocks that the machine would refuse, so a
// block there is refused exactly as it would be outside it, and nothing of
// it is executed. It runs on a copy of the machine that carries the check
// run's own positions, offsets and motion mode from block to block (an arc
// is checked from where the blocks before it left the tool); what the copy
// queues is dropped unrun, and its alarms are never raised.
std::optional<int> check_block(SimulatedGrbl& grbl, const std::vector<SimWord>& words) {
    // Taken at the first block after check mode begins; later blocks go on from the stored run.
    if (!grbl.check_run) grbl.check_run = check_run_of(grbl);
    // The copy needs the machine, not its traffic.
    std::string replies = std::exchange(grbl.reply_buffer, {});
    // The texts are moved out and back so that a long queue of lines is not copied for every
    // block. They must be back in place before this function returns, as the caller then appends a
    // reply.
    std::string partial = std::exchange(grbl.partial_line, {});
    std::deque<std::string> lines = std::exchange(grbl.line_queue, {});
    SimulatedGrbl copy = grbl;
    grbl.reply_buffer = std::move(replies);
    grbl.partial_line = std::move(partial);
    grbl.line_queue = std::move(lines);
    copy.check_run.reset();
    // Outside check mode the copy meets the same conditions as a real run.
    copy.mode = SimMode::Normal;
    carry_check_run(*grbl.check_run, copy);

    // The machine keeps the words' modal effects; the copy takes them too,
    // so that it reads the block as the machine would.
    Block block;
    // A word refused here ends the check before the run is updated, so positions and motion mode
    // stay as the last block left them.
    if (auto refused = apply_words(grbl, words, block)) return refused;
    Block same;
    // The result needs no test: the same words have just been accepted by the machine, and the
    // copy holds the same settings.
    apply_words(copy, words, same);
    auto refused = execute_block(copy, same);
    // Saved even after a refusal, because execute_block may already have changed the motion mode,
    // and outside check mode that change would remain.
    grbl.check_run = check_run_of(copy);
    return refused;
}

// Answers one G-code block with a single "ok" or error. An alarm refuses it before it is parsed,
// so none of its words take effect.
void answer_block(SimulatedGrbl& grbl, std::string_view line) {
    if (grbl.mode == SimMode::Alarm) return reply_error(grbl, 9);
    auto words = parse_sim_words(line);
    if (!words) return reply_error(grbl, words.error());
    if (grbl.mode == SimMode::Check) {
        if (auto refused = check_block(grbl, *words)) return reply_error(grbl, *refused);
        return reply_line(grbl, "ok");
    }
    Block block;
    if (auto refused = apply_words(grbl, *words, block)) return reply_error(grbl, *refused);
    if (auto error = execute_block(grbl, block)) return reply_error(grbl, *error);
    // Lines are not taken while the machine waits, so a flag seen here was set by this very block,
    // and its "ok" is still to come.
    if (!grbl.waiting) reply_line(grbl, "ok");
}

// Routes an upper-case line, and the order matters: "$J=" and "$RST=" come before the general "$"
// case, which would read them as setting writes. Empty lines and "%" lines are answered too, so
// that a sender counting replies stays in step.
void answer_line(SimulatedGrbl& grbl, const std::string& line) {
    if (line.empty() || line.front() == '%') return reply_line(grbl, "ok");
    if (line.size() == 2 && line.front() == '$') {
        switch (line[1]) {
            case '$': return answer_settings(grbl);
            case 'I':
                reply_line(grbl, "[VER:1.1h.20190825:]");
                reply_line(grbl, "[OPT:V,15,128]");
                return reply_line(grbl, "ok");
            case 'G': return answer_parser_state(grbl);
            case '#': return answer_parameters(grbl);
            case 'N':
                reply_line(grbl, "$N0=");
                reply_line(grbl, "$N1=");
                return reply_line(grbl, "ok");
            case 'X':
                // Unlocking changes something only in an alarm; otherwise it is a bare "ok".
                if (grbl.mode == SimMode::Alarm) {
                    grbl.mode = SimMode::Normal;
                    reply_line(grbl, "[MSG:Caution: Unlocked]");
                }
                return reply_line(grbl, "ok");
            case 'H':
                // A returned text is the immediate answer; without one, nothing is written for
                // this line here.
                if (auto reply = start_homing(grbl)) reply_line(grbl, *reply);
                return;
            case 'C': return answer_check_mode(grbl);
            default: break;
        }
    }
    if (line == "$SLP") return reply_line(grbl, "ok");
    if (line.starts_with("$J=")) return answer_jog(grbl, line);
    if (line.starts_with("$RST=")) return answer_reset_command(grbl, line);
    if (line.starts_with('$')) return answer_setting_write(grbl, line);
    answer_block(grbl, line);
}

}  // namespace

// Works in two passes: first comments and white space are dropped and letters upper-cased, then
// the rest is cut into letter and number pairs. Numbers may therefore be split by spaces: "X 1 0"
// reads as X10.
std::expected<std::vector<SimWord>, int> parse_sim_words(std::string_view line) {
    std::string text;
    text.reserve(line.size());
    bool in_comment = false;
    for (std::size_t at = 0; at < line.size();) {
        const auto decoded = cnc::gcode::decode_utf8_at(line, at);
        const char c = line[at];
        const std::size_t next = at + decoded.length;
        // Inside parentheses only ")" counts, so a ";" there does not end the line: "G1(A;B)X5"
        // leaves "G1X5". A parenthesis that is never closed drops the rest.
        if (in_comment) {
            if (c == ')') in_comment = false;
        } else if (c == '(') {
            in_comment = true;
        } else if (c == ';') {
            break;
        } else if (!cnc::gcode::is_unicode_white_space(decoded.code_point)) {
            // Any other non-ASCII character stays, to be refused where a letter must stand.
            if (decoded.length == 1) text += ascii_upper(c);
            else text.append(line.substr(at, decoded.length));
        }
        // Advancing by whole characters keeps the inner bytes of a multi-byte character from being
        // tested on their own.
        at = next;
    }
    std::vector<SimWord> words;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!is_ascii_letter(text[at])) return std::unexpected(1);
        std::size_t end = at + 1;
        while (end < text.size() && is_number_char(text[end])) ++end;
        // The number is everything up to the next character that cannot belong to one: "G1X-2.5"
        // gives G 1 and X -2.5. Misplaced signs or points are left for read_real to refuse.
        auto value = read_real(std::string_view(text).substr(at + 1, end - at - 1));
        if (!value) return std::unexpected(2);
        words.push_back({text[at], *value});
        at = end;
    }
    return words;
}

// Stops without waiting when the machine cannot take a line, so it has to be called again once
// motions have finished or a wait is over.
void interpret_lines(SimulatedGrbl& grbl) {
    while (!grbl.waiting && grbl.motions.size() < kMotionQueueSize && !grbl.line_queue.empty()) {
        std::string upper = upper_copy(grbl.line_queue.front());
        // The line stays at the front of the queue, so the lines behind it cannot overtake it.
        if (needs_empty_queue(upper) && !grbl.motions.empty()) return;
        // Removed before it is answered; the upper-case copy does not depend on the queue.
        grbl.line_queue.pop_front();
        answer_line(grbl, upper);
    }
}

}  // namespace tessaline::simulator
