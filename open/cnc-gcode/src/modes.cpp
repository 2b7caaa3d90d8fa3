/*
 * Tracks what G-code words change beyond a single block: the modal state, the work offsets and the
 * feed rate. Word numbers first become integer codes of ten times their value, so G38.2 is 382 and
 * every comparison here is exact. The state and offsets belong to the caller and are updated in
 * place. apply_work_offsets reads the units and the active system from the state it is given, so
 * that state must already be the one meant for the block. work_offset then adds the stored parts
 * into the shift between machine and work coordinates.
 */
#include "cnc/gcode/modes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cnc::gcode {

namespace {

constexpr double kMillimetresPerInch = 25.4;

bool contains(std::span<const Code> codes, Code code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// Rounding absorbs binary error in the product, so a code such as 59.1 gives exactly 591. Infinite
// and huge numbers are clamped, because casting a double outside the integer's range is undefined
// behaviour.
Code word_code(double number) {
    const double scaled = std::round(number * 10.0);
    if (std::isnan(scaled)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (scaled >= 9223372036854775808.0) return std::numeric_limits<Code>::max();
    if (scaled <= -9223372036854775808.0) return std::numeric_limits<Code>::min();
    return static_cast<Code>(scaled);
}

// The six systems lie one after another, three values each, and an index above 5 reads the last
// one.
Vec3 WorkOffsets::system(std::size_t index) const { return at(kSystems + 3 * std::min<std::size_t>(index, 5)); }

std::size_t work_offset_index(std::optional<Code> wcs) {
    if (!wcs) return 0;
    // Codes step by 10 per system: 540 gives 0, 550 gives 1, and 590 to 593 all give 5, so G59.1
    // to G59.3 share the slot of G59. Without a selected system the first one applies.
    const Code index = (*wcs - 540) / 10;
    return static_cast<std::size_t>(std::clamp<Code>(index, 0, 5));
}

std::vector<Code> collect_letter_codes(std::span<const Word> words, char letter) {
    std::vector<Code> codes;
    for (const Word& word : words) {
        if (word.letter == letter && word.number) codes.push_back(word_code(*word.number));
    }
    return codes;
}

BlockCodes split_codes(std::span<const Word> words) {
    return {collect_letter_codes(words, 'G'), collect_letter_codes(words, 'M')};
}

// Words apply in line order, so the later of two words that set the same field wins: "G0 G1"
// leaves G1 active.
void apply_modal_words(ModalState& state, std::span<const Word> words) {
    for (const Word& word : words) {
        if (word.letter != 'G' || !word.number) continue;
        const Code code = word_code(*word.number);
        switch (code) {
            case 540: case 550: case 560: case 570: case 580: case 590: case 591: case 592: case 593:
                state.wcs = code;
                break;
            case 0: case 10: case 20: case 30:
                // Relies on the enumerators G0 to G3 having the values 0 to 3; reordering them
                // would select the wrong motion.
                state.motion = static_cast<MotionKind>(code / 10);
                state.motion_code = code;
                break;
            case 170: state.plane = Plane::XY; break;
            case 180: state.plane = Plane::ZX; break;
            case 190: state.plane = Plane::YZ; break;
            case 200: state.inches = true; break;
            case 210: state.inches = false; break;
            case 800:
                state.motion = MotionKind::Cancel;
                state.motion_code = 800;
                break;
            case 900: state.incremental = false; break;
            case 910: state.incremental = true; break;
            case 930: state.inverse_time = true; break;
            case 940: state.inverse_time = false; break;
            case 382: case 383: case 384: case 385:
                state.motion = MotionKind::Probe;
                // All four probe codes share one motion kind, so the exact code is kept for
                // motion_code_text.
                state.motion_code = code;
                break;
            default:
                break;
        }
    }
}

// The order of the tests is the priority: a block with both G10 and G53 counts as offset setting,
// and one with G28 and G53 as home return.
CoordinateCommand classify_coordinate_command(std::span<const Code> g_codes) {
    for (Code code : {100, 281, 301, 431, 920, 921, 922, 923}) {
        if (contains(g_codes, code)) return CoordinateCommand::OffsetSetting;
    }
    if (contains(g_codes, 280) || contains(g_codes, 300)) return CoordinateCommand::HomeReturn;
    if (contains(g_codes, 530)) return CoordinateCommand::MachineMove;
    return CoordinateCommand::None;
}

bool has_program_end(const BlockCodes& codes) { return contains(codes.m, 20) || contains(codes.m, 300); }

bool has_g_code(std::span<const Code> g_codes, Code code) { return contains(g_codes, code); }

bool has_m_code(std::span<const Code> m_codes, Code code) { return contains(m_codes, code); }

// These are the codes for which apply_modal_words sets a motion, so a code added there belongs
// here too.
bool has_motion_code(std::span<const Code> g_codes) {
    return std::any_of(g_codes.begin(), g_codes.end(), [](Code code) {
        return code == 0 || code == 10 || code == 20 || code == 30 || (code >= 382 && code <= 385) || code == 800;
    });
}

void apply_work_offsets(WorkOffsets& offsets, std::span<const Word> words, std::span<const Code> g_codes,
                        const ModalState& state, const Vec3& machine) {
    std::array<std::optional<double>, 3> given = last_xyz_words(words);
    // Axis words are brought to millimetres before they are combined with the machine position; P
    // and L are selectors and stay unscaled.
    if (state.inches) {
        for (auto& value : given) {
            if (value) *value *= kMillimetresPerInch;
        }
    }
    auto& v = offsets.values;
    const std::size_t active = work_offset_index(state.wcs);
    const std::size_t tool = WorkOffsets::kToolLength;

    if (contains(g_codes, 100)) {
        std::size_t target = active;
        if (const auto p = last_word_value(words, 'P')) {
            const double rounded = std::round(*p);
            // P1 to P6 name the systems in slots 0 to 5. Any other P, such as P0, leaves the
            // active system as the target.
            if (rounded >= 1 && rounded <= 6) target = static_cast<std::size_t>(rounded) - 1;
        }
        const auto l = last_word_value(words, 'L');
        const bool l20 = l && std::round(*l) == 20;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!given[axis]) continue;
            double value = *given[axis];
            if (l20) {
                // With L20 the axis word is the position the current point should read, so the
                // offset is solved from the machine position. At machine X100 with no G92 shift,
                // X10 stores 90; without L20 it would store 10.
                value = machine[axis] - value - v[WorkOffsets::kG92 + axis];
                if (axis == 2) value -= v[tool];
            }
            v[WorkOffsets::kSystems + 3 * target + axis] = value;
        }
    }
    if (contains(g_codes, 920)) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!given[axis]) continue;
            // Solves for the shift that makes the current point read the given value. With machine
            // Z50, system Z30, tool length 5 and Z0 it stores 15, and work_offset then adds 30, 15
            // and 5 back to 50.
            double value = machine[axis] - v[WorkOffsets::kSystems + 3 * active + axis] - *given[axis];
            if (axis == 2) value -= v[tool];
            v[WorkOffsets::kG92 + axis] = value;
        }
    }
    if (contains(g_codes, 921)) {
        for (std::size_t axis = 0; axis < 3; ++axis) v[WorkOffsets::kG92 + axis] = 0;
    }
    // Runs after G10 and G92, so both still use the old tool length when they share a block with
    // this code. Without a Z word the length becomes 0.
    if (contains(g_codes, 431)) v[tool] = given[2].value_or(0.0);
    if (contains(g_codes, 490)) v[tool] = 0;
    if (contains(g_codes, 281)) {
        for (std::size_t axis = 0; axis < 3; ++axis) v[WorkOffsets::kG28 + axis] = machine[axis];
    }
    if (contains(g_codes, 301)) {
        for (std::size_t axis = 0; axis < 3; ++axis) v[WorkOffsets::kG30 + axis] = machine[axis];
    }
}

Vec3 work_offset(const WorkOffsets& offsets, std::optional<Code> wcs) {
    const Vec3 system = offsets.system(work_offset_index(wcs));
    const Vec3 g92 = offsets.g92();
    // The tool length acts on Z only, which is why the solving steps in apply_work_offsets
    // subtract it for axis 2 alone.
    return {system[0] + g92[0], system[1] + g92[1], system[2] + g92[2] + offsets.tool_length()};
}

double feed_rate_of_block(std::span<const Word> words, const ModalState& previous, const ModalState& current,
                          double previous_feed) {
    // A readable F replaces the previous feed, converted to millimetres if the block is in inches:
    // F10 becomes 254.
    if (const auto f = last_word_value(words, 'F')) {
        // In inverse time F is a rate per move, not a length.
        return (current.inches && !current.inverse_time) ? *f * kMillimetresPerInch : *f;
    }
    // The old value was a rate per move and means nothing as a distance feed, so leaving inverse
    // time without a new F resets it to 0.
    if (previous.inverse_time && !current.inverse_time) return 0;
    return previous_feed;
}

std::string motion_code_text(MotionKind motion, Code motion_code) {
    switch (motion) {
        case MotionKind::G0: return "G0";
        case MotionKind::G1: return "G1";
        case MotionKind::G2: return "G2";
        case MotionKind::G3: return "G3";
        case MotionKind::Cancel: return "G80";
        case MotionKind::Probe: break;
    }
    // Splits the tenfold code again, so 382 becomes "G38.2". The remainder of a negative code is
    // negative in C++, hence the sign change before it is printed.
    const Code fraction = motion_code % 10;
    return "G" + std::to_string(motion_code / 10) + "." + std::to_string(fraction < 0 ? -fraction : fraction);
}

}  // namespace cnc::gcode
