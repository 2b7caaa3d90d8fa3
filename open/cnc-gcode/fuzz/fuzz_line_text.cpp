// Program lines come from outside as arbitrary bytes: every line function
// must take them without crashing, reading out of bounds or allocating
// without bound.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/block_check.hpp"
#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/modes.hpp"

// Feeds one input through the line functions in the order their results depend on each other:
// decoded text, code without comments, words, modal state, then offsets and arcs. Results are
// mostly discarded, since the target looks for crashes, not wrong values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cnc::gcode;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const LineText text = decode_line_text(bytes);
    const std::string code = strip_comments(text);
    const auto words = tokenize_words(code);
    // The block check needs the state before the block, so it runs ahead of applying the words.
    // The parity of the input size selects whether a feed is in force.
    ModalState state;
    (void)scan_block(code, words, state, size % 2 ? 100.0 : 0.0);
    apply_modal_words(state, words);

    (void)parse_macro_line(text);
    (void)wait_to_dwell(text);
    (void)comment_out_tool_change(text);
    (void)parse_number_strict(text);

    WorkOffsets offsets;
    const auto g_codes = collect_letter_codes(words, 'G');
    apply_work_offsets(offsets, words, g_codes, state, {1, 2, 3});

    ArcWords arc_words;
    arc_words.clockwise = state.motion == MotionKind::G2;
    arc_words.i = last_word_value(words, 'I');
    arc_words.j = last_word_value(words, 'J');
    arc_words.k = last_word_value(words, 'K');
    arc_words.r = last_word_value(words, 'R');
    const auto xyz = last_xyz_words(words);
    // An axis without a word stays at zero, the same as the arc's start.
    Vec3 end{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        arc_words.has_axis[axis] = xyz[axis].has_value();
        end[axis] = xyz[axis].value_or(0.0);
    }
    if (const auto arc = arc_geometry(state.plane, state.inches, {0, 0, 0}, end, arc_words)) {
        (void)arc_points(*arc);
        (void)arc_point_at(*arc, 1, 3);
        (void)arc_segment_count(*arc, 0.001, 0.1);
        (void)arc_segment_count_by_chord(*arc, 0.001);
    }

    // Eight bytes form the double, any bit pattern included, and the ninth gives the digits: 255 %
    // 101 = 53, so the range is 0 to 100.
    if (size >= 9) {
        double x;
        std::memcpy(&x, data, sizeof x);
        const unsigned digits = data[8] % 101;
        (void)js_number_to_string(x);
        (void)js_to_fixed(x, digits);
        (void)js_round(x, digits);
        (void)format_compact_number(x, digits);
    }
    return 0;
}
