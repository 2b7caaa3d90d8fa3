#pragma once
// Predicts the error that a GRBL 1.1 controller answers to one block, before
// the block is sent: the same word letters, modal groups, axis-word rules
// and error numbers as GRBL's own block parser. Error numbers are GRBL's;
// their texts belong to the controller library's error table.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/modes.hpp"

namespace cnc::gcode {

// How a G code uses the block's X, Y and Z words.
enum class AxisCommand : std::uint8_t { None, Motion, NonModal, ToolLength };

struct GCodeGroup {
    int modal_group;  // 0 non-modal, 1 motion, 2 plane ... 13 path control
    AxisCommand axis_command;

    friend bool operator==(const GCodeGroup&, const GCodeGroup&) = default;
};

// A G code's modal group and axis command, or GRBL's error for a code it
// refuses: 23 for a fraction of a known code (G59.1, G1.5), else 20.
std::expected<GCodeGroup, int> g_code_group(Code code);

// The word letters other than G and M, in mask-bit order.
inline constexpr std::string_view kWordLetters = "FIJKLNPRSTXYZ";

std::optional<std::size_t> word_letter_index(char letter);

// The first of `letters` whose bit is set in `mask`.
std::optional<char> first_present_letter(std::string_view letters, std::uint32_t mask);

// Success, or the GRBL error number for the block. `text` is the block
// without comments, `words` its words, `state` the modal state before the
// block (not changed), `modal_feed` the feed in force (0 or less: none).
std::expected<void, int> scan_block(std::string_view text, std::span<const Word> words, const ModalState& state,
                                    double modal_feed);

}  // namespace cnc::gcode
