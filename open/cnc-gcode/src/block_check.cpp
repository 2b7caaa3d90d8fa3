/*
 * Judges one G-code block by GRBL's rules and answers with success or a GRBL error number.
 * scan_block checks the raw text first, then the parsed words one by one, gathering bit masks of
 * value letters and modal groups and noting which command claims the axis words. Only then does it
 * test the block as a whole against the modal state the block would leave behind. The first
 * violation ends the scan, so the order of the checks decides which number a block with several
 * mistakes gets. The caller's modal state is read but not changed.
 */
#include "cnc/gcode/block_check.hpp"

#include <cmath>

#include "cnc/gcode/unicode_text.hpp"

namespace cnc::gcode {

namespace {

// GRBL's error numbers used here.
constexpr int kExpectedCommandLetter = 1;
constexpr int kBadNumberFormat = 2;
constexpr int kUnsupportedCommand = 20;
constexpr int kModalGroupViolation = 21;
constexpr int kUndefinedFeedRate = 22;
constexpr int kCommandValueNotInteger = 23;
constexpr int kAxisCommandConflict = 24;
constexpr int kWordRepeated = 25;
constexpr int kNoAxisWords = 26;
constexpr int kValueWordMissing = 28;
constexpr int kUnsupportedCoordinateSystem = 29;
constexpr int kG53InvalidMotionMode = 30;
constexpr int kAxisWordsExist = 31;
constexpr int kUnusedWords = 36;
constexpr int kG43DynamicAxisError = 37;

// Codes are ten times the written number, so G1 is 10 and G38.2 is 382. Each known code gives its
// modal group and the way it uses X, Y and Z, if it does. Group numbers serve as bit positions in
// scan_block's 32-bit mask, so a new group must stay below 32.
std::optional<GCodeGroup> known_g_code(Code code) {
    using enum AxisCommand;
    switch (code) {
        case 0: case 10: case 20: case 30: case 382: case 383: case 384: case 385: return GCodeGroup{1, Motion};
        // G80 shares group 1 with the motions, so it cannot stand beside one of them, but it makes
        // no claim on axis words.
        case 800: return GCodeGroup{1, None};
        // Group 0 is checked for repeats like the others, so two of these codes in one block, such
        // as G4 and G53, give a modal group violation.
        case 40: case 281: case 301: case 530: case 921: return GCodeGroup{0, None};
        case 100: case 280: case 300: case 920: return GCodeGroup{0, NonModal};
        case 170: case 180: case 190: return GCodeGroup{2, None};
        case 900: case 910: return GCodeGroup{3, None};
        case 911: return GCodeGroup{4, None};
        case 930: case 940: return GCodeGroup{5, None};
        case 200: case 210: return GCodeGroup{6, None};
        case 400: return GCodeGroup{7, None};
        case 431: case 490: return GCodeGroup{8, ToolLength};
        case 540: case 550: case 560: case 570: case 580: case 590: return GCodeGroup{12, None};
        case 610: return GCodeGroup{13, None};
        default: return std::nullopt;
    }
}

// The last decimal digit of a code is the part after the point: 382 leaves 2, while 380 leaves 0.
bool has_fraction(Code code) { return code % 10 != 0; }

// The M code groups: 0 no group (M6), 1 stop, 2 spindle, 3 coolant.
std::expected<int, int> m_code_group(Code code) {
    switch (code) {
        case 0: case 10: case 20: case 300: return 1;
        case 30: case 40: case 50: return 2;
        case 70: case 80: case 90: return 3;
        case 60: return 0;
        default: return std::unexpected(has_fraction(code) ? kCommandValueNotInteger : kUnsupportedCommand);
    }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// GRBL's word syntax: a letter, at most one sign, then digits with at most
// one point. White space and "/" count for nothing anywhere.
std::expected<void, int> check_word_syntax(std::string_view text) {
    enum class At { WordStart, AfterLetter, InNumber } at = At::WordStart;
    bool seen_point = false;
    bool seen_digit = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        // Bytes from 0x80 up begin a multi-byte character, which is decoded so that Unicode white
        // space can be skipped whole. Any other such character falls through to the checks below,
        // where it is neither digit nor letter and so ends in an error.
        if (byte >= 0x80) {
            const DecodedChar decoded = decode_utf8_at(text, i);
            length = decoded.length;
            if (is_unicode_white_space(decoded.code_point)) {
                i += length;
                continue;
            }
        } else if (byte == '/' || is_unicode_white_space(byte)) {
            ++i;
            continue;
        }
        const char c = static_cast<char>(byte);
        if (at != At::WordStart) {
            // A sign counts only directly after the letter. In "X--5" the second minus finds no
            // digit yet and gives 2; in "X1-2" the minus ends a finished number and is then
            // refused as a letter, giving 1.
            if (at == At::AfterLetter && (c == '+' || c == '-')) {
                at = At::InNumber;
                ++i;
                continue;
            }
            if (is_ascii_digit(c)) {
                seen_digit = true;
                at = At::InNumber;
                ++i;
                continue;
            }
            if (c == '.') {
                if (seen_point) return std::unexpected(kExpectedCommandLetter);
                seen_point = true;
                at = At::InNumber;
                ++i;
                continue;
            }
            if (!seen_digit) return std::unexpected(kBadNumberFormat);
            // The character that ended the number is not consumed: it drops to the letter check
            // below as the possible start of the next word.
            at = At::WordStart;
        }
        if (!is_ascii_letter(c)) return std::unexpected(kExpectedCommandLetter);
        at = At::AfterLetter;
        seen_point = false;
        seen_digit = false;
        i += length;
    }
    // The loop reports a number without digits only when another character follows, so a last word
    // such as "G" or "X-" has to be caught here.
    if (at != At::WordStart && !seen_digit) return std::unexpected(kBadNumberFormat);
    return {};
}

// A letter outside kWordLetters gives 0, a mask that matches nothing. scan_block relies on this to
// spot unsupported letters. Positions in kWordLetters must stay below 32 for the shift to be
// defined.
std::uint32_t letter_bit(char letter) {
    const auto index = word_letter_index(letter);
    return index ? (std::uint32_t{1} << *index) : 0;
}

}  // namespace

std::expected<GCodeGroup, int> g_code_group(Code code) {
    if (const auto known = known_g_code(code)) return *known;
    // A fraction on a known whole code is a different error from an unknown code. G54.1 is 541,
    // and 540 is known, so it gives 23; G5.1 is 51, and 50 is not known, so it gives 20.
    if (has_fraction(code) && known_g_code(code - code % 10)) return std::unexpected(kCommandValueNotInteger);
    return std::unexpected(kUnsupportedCommand);
}

std::optional<std::size_t> word_letter_index(char letter) {
    const std::size_t index = kWordLetters.find(letter);
    if (index == std::string_view::npos) return std::nullopt;
    return index;
}

// The order of `letters`, not the order of words in the block, decides which letter is returned
// when several are in the mask.
std::optional<char> first_present_letter(std::string_view letters, std::uint32_t mask) {
    for (char letter : letters) {
        if (mask & letter_bit(letter)) return letter;
    }
    return std::nullopt;
}

// `words` must be the words parsed from `text`, since the syntax is judged on the text and the
// meaning on the words. `state` and `modal_feed` are those in force before the block.
std::expected<void, int> scan_block(std::string_view text, std::span<const Word> words, const ModalState& state,
                                    double modal_feed) {
    if (auto syntax = check_word_syntax(text); !syntax) return syntax;

    std::uint32_t letters = 0;
    std::uint32_t g_groups = 0;
    std::uint32_t m_groups = 0;
    AxisCommand axis_command = AxisCommand::None;
    bool has_g4 = false;
    bool has_g10 = false;
    bool has_g53 = false;
    bool has_g92 = false;
    bool has_g43_1 = false;
    for (const Word& word : words) {
        if (!word.number) return std::unexpected(kBadNumberFormat);
        if (word.letter == 'G') {
            const Code code = word_code(*word.number);
            const auto group = g_code_group(code);
            if (!group) return std::unexpected(group.error());
            if (group->axis_command != AxisCommand::None) {
                // Tested before the modal group, so "G0 G1" gives the axis conflict 24, although
                // both are also in group 1. "G90 G91" claims no axes and gives 21.
                if (axis_command != AxisCommand::None) return std::unexpected(kAxisCommandConflict);
            }
            const std::uint32_t bit = std::uint32_t{1} << group->modal_group;
            if (g_groups & bit) return std::unexpected(kModalGroupViolation);
            g_groups |= bit;
            if (group->axis_command != AxisCommand::None) axis_command = group->axis_command;
            has_g4 |= code == 40;
            has_g10 |= code == 100;
            has_g53 |= code == 530;
            has_g92 |= code == 920;
            has_g43_1 |= code == 431;
        } else if (word.letter == 'M') {
            const auto group = m_code_group(word_code(*word.number));
            if (!group) return std::unexpected(group.error());
            // M6 has no group, so it may stand beside any other M code and may even be repeated.
            if (*group != 0) {
                const std::uint32_t bit = std::uint32_t{1} << *group;
                if (m_groups & bit) return std::unexpected(kModalGroupViolation);
                m_groups |= bit;
            }
        } else {
            const std::uint32_t bit = letter_bit(word.letter);
            if (bit == 0) return std::unexpected(kUnsupportedCommand);
            if (letters & bit) return std::unexpected(kWordRepeated);
            letters |= bit;
        }
    }

    const auto has = [&](char letter) { return (letters & letter_bit(letter)) != 0; };
    const bool axis_words = has('X') || has('Y') || has('Z');
    // Axis words that no command claims belong to the motion mode in force: a bare "X10" counts as
    // motion, while in "G92 X0" they stay with G92.
    if (axis_command == AxisCommand::None && axis_words) axis_command = AxisCommand::Motion;

    // The words are applied to a copy, so the checks below see the motion and feed modes this
    // block itself selects, while `state` still tells what held before it.
    ModalState next = state;
    apply_modal_words(next, words);
    const bool arc_motion = next.motion == MotionKind::G2 || next.motion == MotionKind::G3;

    if (axis_words && next.motion == MotionKind::Cancel) return std::unexpected(kAxisWordsExist);
    if (has_g53 && next.motion != MotionKind::G0 && next.motion != MotionKind::G1) {
        return std::unexpected(kG53InvalidMotionMode);
    }
    if (has_g4 && !has('P')) return std::unexpected(kValueWordMissing);

    switch (axis_command) {
        case AxisCommand::ToolLength:
            // A dynamic tool length offset works along Z alone, so X or Y beside G43.1 is refused.
            if (has_g43_1 && (has('X') || has('Y'))) return std::unexpected(kG43DynamicAxisError);
            break;
        case AxisCommand::NonModal:
            if (has_g10) {
                if (!has('L') || !has('P')) return std::unexpected(kValueWordMissing);
                const double l = last_word_value(words, 'L').value_or(0.0);
                if (l != 2 && l != 20) return std::unexpected(kUnsupportedCommand);
                // The fallback of -1 fails the range test. Writing the test as !(p >= 0) also
                // refuses NaN. Whole numbers from 0 to 6 pass; 2.5 does not.
                const double p = last_word_value(words, 'P').value_or(-1.0);
                if (!(p >= 0) || std::floor(p) != p) return std::unexpected(kUnsupportedCoordinateSystem);
                if (p > 6) return std::unexpected(kUnsupportedCoordinateSystem);
                if (!axis_words) return std::unexpected(kNoAxisWords);
            } else if (has_g92 && !axis_words) {
                return std::unexpected(kNoAxisWords);
            }
            break;
        case AxisCommand::Motion:
            if (next.motion == MotionKind::G0) break;
            // In inverse time mode a feed belongs to its own block, so F must be present and above
            // zero here even when modal_feed is set.
            if (next.inverse_time) {
                if (!(last_word_value(words, 'F').value_or(0.0) > 0)) return std::unexpected(kUndefinedFeedRate);
            } else if (has('F')) {
                if (!(last_word_value(words, 'F').value_or(0.0) > 0)) return std::unexpected(kUndefinedFeedRate);
            } else if (!(modal_feed > 0) || state.inverse_time) {
                return std::unexpected(kUndefinedFeedRate);
            }
            if (arc_motion && !axis_words) return std::unexpected(kNoAxisWords);
            break;
        case AxisCommand::None:
            break;
    }

    const bool arc_words_used = arc_motion && axis_command == AxisCommand::Motion;
    if ((has('I') || has('J') || has('K') || has('R')) && !arc_words_used) return std::unexpected(kUnusedWords);
    if (has('P') && !has_g4 && !has_g10) return std::unexpected(kUnusedWords);
    if (has('L') && !has_g10) return std::unexpected(kUnusedWords);
    return {};
}

}  // namespace cnc::gcode
