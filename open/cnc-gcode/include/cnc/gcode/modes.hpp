#pragma once
// The modal state that G-code carries from block to block, the codes of a
// block and the work offsets that G10, G92, G43.1, G49, G28.1 and G30.1
// change. G and M codes are integers, round(10 x number): G1 and G01 are 10,
// G38.2 is 382, M30 is 300; they are never compared as floating point.
// Every state record belongs to its caller.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cnc/gcode/gcode.hpp"

namespace cnc::gcode {

using Code = std::int64_t;
using Vec3 = std::array<double, 3>;

// round(10 x number) with halves away from zero, saturated to the signed
// 64-bit range; NaN gives 0.
Code word_code(double number);

enum class MotionKind : std::uint8_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3, Probe = 4, Cancel = 5 };

enum class Plane : std::uint8_t { XY = 0, ZX = 1, YZ = 2 };

struct ModalState {
    // 540 ... 590 for G54 ... G59, 591 ... 593 for G59.1 ... G59.3; none
    // until a program selects one.
    std::optional<Code> wcs;
    MotionKind motion = MotionKind::G0;
    // The code that set `motion`: 0, 10, 20, 30, 382 ... 385 or 800.
    Code motion_code = 0;
    bool inches = false;
    bool incremental = false;
    bool inverse_time = false;
    Plane plane = Plane::XY;

    friend bool operator==(const ModalState&, const ModalState&) = default;
};

struct BlockCodes {
    std::vector<Code> g;
    std::vector<Code> m;
};

enum class CoordinateCommand : std::uint8_t { None = 0, MachineMove = 1, HomeReturn = 2, OffsetSetting = 3 };

// The offsets that a program's blocks change, in millimetres: the six work
// coordinate systems G54 ... G59, the stored G28 and G30 positions, the G92
// offset and the tool length offset (on Z).
struct WorkOffsets {
    static constexpr std::size_t kSystems = 0;  // 3 per system, G54 first
    static constexpr std::size_t kG28 = 18;
    static constexpr std::size_t kG30 = 21;
    static constexpr std::size_t kG92 = 24;
    static constexpr std::size_t kToolLength = 27;

    std::array<double, 28> values{};

    Vec3 system(std::size_t index) const;
    Vec3 g28() const { return at(kG28); }
    Vec3 g30() const { return at(kG30); }
    Vec3 g92() const { return at(kG92); }
    double tool_length() const { return values[kToolLength]; }

    friend bool operator==(const WorkOffsets&, const WorkOffsets&) = default;

private:
    Vec3 at(std::size_t first) const { return {values[first], values[first + 1], values[first + 2]}; }
};

// The offsets entry of a work coordinate system: (wcs - 540) / 10 limited to
// 0 ... 5, so G59.1 ... G59.3 share G59's entry; 0 without a system.
std::size_t work_offset_index(std::optional<Code> wcs);

// The codes of the words with that letter (G or M), in order; words without
// a number are skipped.
std::vector<Code> collect_letter_codes(std::span<const Word> words, char letter);
BlockCodes split_codes(std::span<const Word> words);

// Applies the block's modal G codes in order; later words win.
void apply_modal_words(ModalState& state, std::span<const Word> words);

CoordinateCommand classify_coordinate_command(std::span<const Code> g_codes);
bool has_program_end(const BlockCodes& codes);
bool has_g_code(std::span<const Code> g_codes, Code code);
bool has_m_code(std::span<const Code> m_codes, Code code);
bool has_motion_code(std::span<const Code> g_codes);

// The effect of one block on the offsets table; `machine` is the machine
// position before the block, in millimetres.
void apply_work_offsets(WorkOffsets& offsets, std::span<const Word> words, std::span<const Code> g_codes,
                        const ModalState& state, const Vec3& machine);

// System offset plus G92 offset, plus the tool length offset on Z.
Vec3 work_offset(const WorkOffsets& offsets, std::optional<Code> wcs);

// The feed of a block in millimetres per minute (or the inverse-time value).
double feed_rate_of_block(std::span<const Word> words, const ModalState& previous, const ModalState& current,
                          double previous_feed);

// "G0", "G1", "G2", "G3", "G80", or "G38.2" ... for a probe.
std::string motion_code_text(MotionKind motion, Code motion_code);

}  // namespace cnc::gcode
