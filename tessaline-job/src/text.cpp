/*
 * Edits the words of a program line and turns lines and points back into G-code text. A parsed
 * line becomes LineWords in words_of_line, is changed in place by set_motion_word, remove_words
 * and set_word, and leaves through render_words, which rebuilds it from its words and the
 * block-delete flag. write_segments takes that path for the first point of a move and builds the
 * lines of later points directly. cut_straight_move returns points in the form write_segments
 * takes.
 */
#include "tessaline/job/text.hpp"

#include <cmath>

#include "cnc/gcode/js.hpp"

namespace tessaline::job {

namespace {

bool is_axis(char letter) { return letter == 'X' || letter == 'Y' || letter == 'Z'; }

}  // namespace

// Searches from the end, so the last number wins: "X1 X2" gives 2. A word of this letter without a
// number is passed over, not taken as the answer.
std::optional<double> last_number_of(const ProgramLine& line, char letter) {
    for (auto it = line.words.rbegin(); it != line.words.rend(); ++it) {
        if (it->letter == letter && it->number) return it->number;
    }
    return std::nullopt;
}

std::array<std::optional<double>, 3> last_xyz_numbers(const ProgramLine& line) {
    return {last_number_of(line, 'X'), last_number_of(line, 'Y'), last_number_of(line, 'Z')};
}

MotionWord motion_of(const cnc::gcode::ModalState& modal) { return MotionWord{modal.motion, modal.motion_code}; }

LineWords words_of_line(const ProgramLine& line) {
    LineWords out;
    out.words.reserve(line.words.size());
    for (const auto& word : line.words) out.words.push_back(LineWord{word.letter, word.text});
    // The empty test comes first because front() on an empty string is undefined.
    out.block_delete = !line.code.empty() && line.code.front() == '/';
    return out;
}

// Replaces the text of the last word with this letter and leaves earlier duplicates alone. A
// missing letter is added: axis letters in X, Y, Z order, others at the end.
void set_word(LineWords& words, char letter, double value, unsigned decimals) {
    std::string text = cnc::gcode::format_compact_number(value, decimals);
    auto& list = words.words;
    words.changed = true;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->letter == letter) {
            it->text = std::move(text);
            return;
        }
    }
    LineWord word{letter, std::move(text)};
    if (!is_axis(letter)) {
        list.push_back(std::move(word));
        return;
    }
    // After the last earlier axis letter, else before the first later one.
    for (std::size_t i = list.size(); i-- > 0;) {
        // Relies on X, Y and Z being ascending characters. Adding Y to "G1 X5 Z2 F100" stops at X
        // and inserts behind it, which gives X, Y, Z.
        if (is_axis(list[i].letter) && list[i].letter < letter) {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(word));
            return;
        }
    }
    // Reached when no earlier axis is on the line: adding X to "G1 Y3 Z1" puts it before Y.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (is_axis(list[i].letter) && list[i].letter > letter) {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(word));
            return;
        }
    }
    list.push_back(std::move(word));
}

void set_motion_word(LineWords& words, std::string_view motion) {
    LineWord word{motion.empty() ? 'G' : motion.front(), std::string(motion.empty() ? motion : motion.substr(1))};
    words.changed = true;
    for (auto& existing : words.words) {
        if (existing.letter != 'G') continue;
        const auto value = cnc::gcode::parse_number_strict(existing.text);
        if (!value) continue;
        const cnc::gcode::Code code = cnc::gcode::word_code(*value);
        // Codes are ten times the written number, so these are G0 to G3. The first one is replaced
        // where it stands, which keeps "G17" ahead of it in "G17 G1 X5"; G38.2 (382) does not
        // match.
        if (code == 0 || code == 10 || code == 20 || code == 30) {
            existing = std::move(word);
            return;
        }
    }
    // A line without such a code gets the motion at its front, ahead of the words it governs.
    words.words.insert(words.words.begin(), std::move(word));
}

void remove_words(LineWords& words, std::string_view letters) {
    const std::size_t before = words.words.size();
    std::erase_if(words.words, [&](const LineWord& w) { return letters.find(w.letter) != std::string_view::npos; });
    // The flag is raised by a real removal alone; a call that matches nothing leaves it as it was.
    if (words.words.size() != before) words.changed = true;
}

std::string render_words(const LineWords& words) {
    std::string out;
    // The slash gets no space after it: "/G1 X5".
    if (words.block_delete) out.push_back('/');
    bool first = true;
    for (const auto& word : words.words) {
        if (!first) out.push_back(' ');
        first = false;
        out.push_back(word.letter);
        out += word.text;
    }
    return out;
}

std::string prefix_motion(const std::optional<MotionWord>& motion, std::string_view text) {
    if (!motion) return std::string(text);
    std::string out = cnc::gcode::motion_code_text(motion->motion, motion->code);
    out.push_back(' ');
    out += text;
    return out;
}

ChainLine prefix_motion(const std::optional<MotionWord>& motion, const ChainLine& line) {
    if (!motion) return line;
    // The origin is copied so that the prefixed line still points to the same source.
    return ChainLine{prefix_motion(motion, std::string_view(line.text)), line.origin};
}

// Axes not given keep their tracked value, or stay unknown if they had none.
void emit_tracked_line(const std::array<bool, 3>& given, const std::array<double, 3>& position,
                       const std::optional<MotionWord>& motion, const ChainLine& line,
                       std::array<std::optional<double>, 3>& tracked, std::vector<ChainLine>& out) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (given[axis]) tracked[axis] = position[axis];
    }
    out.push_back(prefix_motion(motion, line));
}

double round_to_decimals(unsigned decimals, double x) { return cnc::gcode::js_round(x, decimals); }

// Converts before rounding, so the decimals apply to the unit that is written: 10 mm at 3 decimals
// becomes 0.394 in.
std::array<double, 2> round_point_to_decimals(unsigned decimals, bool inches, double x, double y) {
    if (inches) {
        x /= 25.4;
        y /= 25.4;
    }
    return {round_to_decimals(decimals, x), round_to_decimals(decimals, y)};
}

namespace {

double distance(const Point3& a, const Point3& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double squared_distance(const Point3& a, const Point3& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return dx * dx + dy * dy + dz * dz;
}

constexpr char kAxisLetters[3] = {'X', 'Y', 'Z'};

}  // namespace

// Gives one line per point, and none for no points. The first line keeps the words of the source
// line, if there is one; the others start from next_motion.
std::vector<std::string> write_segments(const SegmentRequest& request, const std::vector<Point3>& points) {
    std::vector<std::string> lines;
    if (points.empty()) return lines;
    const unsigned n = request.decimals;
    lines.reserve(points.size());

    // The whole path length is needed before the first line, since each inverse-time feed depends
    // on it.
    double total = 0.0;
    Point3 previous = request.start;
    for (const auto& p : points) {
        total += distance(previous, p);
        previous = p;
    }

    // Relative steps are differences of rounded positions, so rounding errors do not add up. At 1
    // decimal, points 0.14, 0.28 and 0.42 from 0 give steps 0.1, 0.2 and 0.1, which end at 0.4;
    // rounding each step alone would end at 0.3.
    Point3 previous_rounded{};
    for (std::size_t axis = 0; axis < 3; ++axis) previous_rounded[axis] = cnc::gcode::js_round(request.start[axis], n);
    previous = request.start;

    for (std::size_t index = 0; index < points.size(); ++index) {
        const Point3& p = points[index];
        double feed = request.feed;
        if (request.inverse_time) {
            const double d2 = squared_distance(previous, p);
            // An inverse-time feed is one over the duration, so a shorter piece needs a larger F:
            // F2 over 10 mm gives F8 for a piece of 2.5 mm, and four of those take the original
            // time. A piece of no length keeps the request's feed, which avoids dividing by zero.
            if (d2 > 0.0 && total > 0.0) feed = request.feed * total / std::sqrt(d2);
        }
        Point3 rounded{};
        Point3 values{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            rounded[axis] = cnc::gcode::js_round(p[axis], n);
            values[axis] = request.relative ? rounded[axis] - previous_rounded[axis] : p[axis];
        }

        if (index == 0) {
            LineWords words = request.line ? words_of_line(*request.line) : LineWords{};
            if (request.set_motion) set_motion_word(words, *request.set_motion);
            // Removal comes before the axis and F words are set, so a removed F can return with
            // its new value.
            remove_words(words, request.remove_letters);
            for (std::size_t axis = 0; axis < 3; ++axis) {
                const char letter = kAxisLetters[axis];
                const double v = values[axis];
                bool present = false;
                std::optional<double> written;
                if (request.line) {
                    for (auto it = request.line->words.rbegin(); it != request.line->words.rend(); ++it) {
                        // Stops at the last word of the letter even if it has no number; `written`
                        // is then empty and the word gets rewritten below.
                        if (it->letter == letter) {
                            present = true;
                            written = it->number;
                            break;
                        }
                    }
                }
                if (present) {
                    // A word that already has the right value keeps its original spelling.
                    if (!(written && *written == v)) set_word(words, letter, v, n);
                } else if (request.relative ? v != 0.0
                                            : (!request.known[axis] || std::abs(v - request.start[axis]) > 1e-9)) {
                    // An axis the line did not name is added when it moves, or, in absolute mode,
                    // when its start is unknown.
                    set_word(words, letter, v, n);
                }
            }
            // A single point covers the whole move, so its feed is the request's own and needs no
            // new F.
            if (request.inverse_time && points.size() > 1) set_word(words, 'F', feed, n);
            lines.push_back(render_words(words));
        } else {
            std::string text = request.next_motion;
            for (std::size_t axis = 0; axis < 3; ++axis) {
                text.push_back(' ');
                text.push_back(kAxisLetters[axis]);
                text += cnc::gcode::format_compact_number(values[axis], n);
            }
            if (request.inverse_time) {
                text += " F";
                text += cnc::gcode::format_compact_number(feed, n);
            }
            lines.push_back(std::move(text));
        }
        previous = p;
        previous_rounded = rounded;
    }
    return lines;
}

// Places points at multiples of the maximum and ends with the target: a length of 10 with maximum
// 4 gives 4, 8 and 10.
std::vector<Point3> cut_straight_move(const Point3& start, const Point3& target, double maximum) {
    // Negated so that NaN, like zero or a negative maximum, leaves the move uncut.
    if (!(maximum > 0.0)) return {target};
    const double d = distance(start, target);
    // Also catches NaN, and keeps the division below away from a length near zero.
    if (!(d >= 1e-10)) return {target};
    const Point3 u{(target[0] - start[0]) / d, (target[1] - start[1]) / d, (target[2] - start[2]) / d};
    std::vector<Point3> points;
    Point3 last = start;
    if (d > maximum) {
        double m = maximum;
        std::size_t added = 0;
        // The step count is bounded too: with a maximum far below the
        // length's precision m stops growing and no point would be added.
        for (std::size_t steps = 0; steps < 4 * kMaxStraightCutPoints; ++steps) {
            if (added >= kMaxStraightCutPoints) break;
            const Point3 p{start[0] + u[0] * m, start[1] + u[1] * m, start[2] + u[2] * m};
            // The limit is on the squared distance, so points closer than 1e-5 are skipped.
            if (squared_distance(last, p) > 1e-10) {
                points.push_back(p);
                last = p;
                ++added;
            }
            m += maximum;
            if (m >= d) break;
        }
    }
    // The target is left out if the last cut point is already within 1e-5 of it, but a result is
    // not left empty.
    if (squared_distance(last, target) > 1e-10 || points.empty()) points.push_back(target);
    return points;
}

}  // namespace tessaline::job
