#pragma once
// Writing changed program lines back as G-code text. Every number the builder
// and the transforms write goes through format_compact_number with 3 decimals
// in millimetre programs and 4 in inch programs, so the same change always
// gives the same bytes. A line that nothing changes is never rebuilt.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/chain.hpp"
#include "tessaline/job/program_line.hpp"

namespace tessaline::job {

struct LineWord {
    char letter = 0;
    std::string text;  // the number as written in the source, or as written here
    friend bool operator==(const LineWord&, const LineWord&) = default;
};

// The editable words of one line. `changed` is set by every edit that takes
// effect: a caller writes the line from its words only then.
struct LineWords {
    std::vector<LineWord> words;
    bool block_delete = false;
    bool changed = false;
};

// A motion mode as the modal state holds it (kind and G number x 10).
struct MotionWord {
    cnc::gcode::MotionKind motion = cnc::gcode::MotionKind::G1;
    cnc::gcode::Code code = 10;
    friend bool operator==(const MotionWord&, const MotionWord&) = default;
};

// The number of the last word of the letter that carries one.
std::optional<double> last_number_of(const ProgramLine& line, char letter);
// The same for X, Y and Z.
std::array<std::optional<double>, 3> last_xyz_numbers(const ProgramLine& line);

// The modal state's motion.
MotionWord motion_of(const cnc::gcode::ModalState& modal);

LineWords words_of_line(const ProgramLine& line);

// The last word of the letter gets the value; without one a new word goes at
// the end, except that X, Y and Z are kept in that order among themselves.
void set_word(LineWords& words, char letter, double value, unsigned decimals);
// Replaces the first G0, G1, G2 or G3 word (in any written form), else puts
// the motion first. `motion` is the whole word, such as "G1".
void set_motion_word(LineWords& words, std::string_view motion);
void remove_words(LineWords& words, std::string_view letters);
// "/" for a block-delete line, then the words joined by single spaces.
std::string render_words(const LineWords& words);

// The motion's word, a space and the text; the text alone without a motion.
std::string prefix_motion(const std::optional<MotionWord>& motion, std::string_view text);
ChainLine prefix_motion(const std::optional<MotionWord>& motion, const ChainLine& line);

// The known position of each axis the move gives (X, Y, Z) becomes the new
// position; then the line goes out, with the motion in front when given.
void emit_tracked_line(const std::array<bool, 3>& given, const std::array<double, 3>& position,
                       const std::optional<MotionWord>& motion, const ChainLine& line,
                       std::array<std::optional<double>, 3>& tracked, std::vector<ChainLine>& out);

// The value that the written number reads back as.
double round_to_decimals(unsigned decimals, double x);
std::array<double, 2> round_point_to_decimals(unsigned decimals, bool inches, double x, double y);

using Point3 = std::array<double, 3>;

struct SegmentRequest {
    bool inverse_time = false;  // G93 in force and the line gives an F word
    double feed = 0.0;          // that F value
    const ProgramLine* line = nullptr;
    std::string next_motion = "G1";  // starts every line after the first
    std::string remove_letters;      // removed from the first line ("IJKRP" for an arc)
    unsigned decimals = 3;
    std::optional<std::string> set_motion;  // set on the first line ("G1" for an arc)
    Point3 start{};                         // program units
    bool relative = false;
    std::array<bool, 3> known{true, true, true};
};

// One line per point (the ends of the segments, the last the end of the
// move, in program units). The first line is the source line edited; the
// others are written whole. In relative distances each line moves by the
// difference of rounded positions, so the written steps add up exactly.
std::vector<std::string> write_segments(const SegmentRequest& request, const std::vector<Point3>& points);

// Where a straight move is cut so that no piece is longer than `maximum`
// (units of the coordinates); the target is always last. At most 1,000,000
// inner points.
std::vector<Point3> cut_straight_move(const Point3& start, const Point3& target, double maximum);

inline constexpr std::size_t kMaxStraightCutPoints = 1'000'000;

}  // namespace tessaline::job
