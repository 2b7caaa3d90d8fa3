/*
 * Turns one line of text from a GRBL machine into a typed value. parse_grbl_line picks the reader:
 * text inside <...> goes to the status reader, text inside [...] to the bracketed reader, and
 * replies, settings and the welcome line are matched on the whole line, with OtherLine for what
 * fits none. The readers cut the line into views of the caller's text and copy strings out when
 * they fill the result, so a result does not depend on that buffer. The remaining public functions
 * supply a default modal state, look up parsed values and turn received bytes into text.
 */
#include "cnc/controller/dialect/grbl/parser.hpp"

#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace cnc::controller {

namespace {

using cnc::gcode::parse_number_strict;

// This is 2^32 - 1, which a double holds exactly, so the upper bound in clamp_to_u32 is compared
// without rounding.
constexpr double kMaxU32 = 4294967295.0;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_letter(c); }
// Tests single characters, not the shape of a number: a run such as "1-2..3" passes, and it is
// left to parse_number_strict to judge it. A "+" or an exponent letter ends the run.
bool is_number_char(char c) { return is_ascii_digit(c) || c == '.' || c == '-'; }

// A number clamped into 0..4294967295 and truncated.
std::uint32_t clamp_to_u32(double value) {
    // Both bounds must be settled before the cast, because converting NaN or an out-of-range
    // double to an integer is undefined. So -0.5 gives 0 and 3.9 gives 3.
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= kMaxU32) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Empty pieces are kept, so positions stay meaningful: "1,,3" gives "1", "" and "3". Empty text
// gives one empty piece, which is why callers can take front() without a check. The pieces are
// views into `text`.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string> owned(const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
}

// The character at `offset` when it is Unicode white space: its length, else 0.
std::size_t white_space_length_at(std::string_view text, std::size_t offset) {
    auto decoded = cnc::gcode::decode_utf8_at(text, offset);
    return cnc::gcode::is_unicode_white_space(decoded.code_point) ? decoded.length : 0;
}

// ---- modal state -------------------------------------------------------

struct GroupEntry {
    std::string_view group;
    // Nine is the size of the largest group, motion; shorter groups leave empty views at the end.
    // A longer group needs a larger array.
    std::array<std::string_view, 9> words;
};

constexpr std::array<GroupEntry, 9> kModalGroups = {{
    {"motion", {"G0", "G1", "G2", "G3", "G38.2", "G38.3", "G38.4", "G38.5", "G80"}},
    {"wcs", {"G54", "G55", "G56", "G57", "G58", "G59"}},
    {"plane", {"G17", "G18", "G19"}},
    {"units", {"G20", "G21"}},
    {"distance", {"G90", "G91"}},
    {"feedrate", {"G93", "G94"}},
    {"program", {"M0", "M1", "M2", "M30"}},
    {"spindle", {"M3", "M4", "M5"}},
    {"coolant", {"M7", "M8", "M9"}},
}};

const GroupEntry* group_of(std::string_view word) {
    for (const auto& entry : kModalGroups) {
        for (auto member : entry.words) {
            // The empty test skips the padding of short groups, which would otherwise match an
            // empty word. The match is exact text, so "G0" is found but "G00" is not.
            if (!member.empty() && member == word) return &entry;
        }
    }
    return nullptr;
}

bool is_modal_letter(char c) { return c == 'F' || c == 'G' || c == 'M' || c == 'S' || c == 'T'; }

// Letter, digits (at least `min_digits`), then the end or "." and digits.
bool modal_word_shape(std::string_view word, std::size_t min_digits) {
    if (word.empty() || !is_modal_letter(word[0])) return false;
    std::size_t i = 1;
    while (i < word.size() && is_ascii_digit(word[i])) ++i;
    // Here i - 1 is the count of digits after the letter. With a minimum of 0 a bare "F" passes;
    // with 1 it fails. "G38.2" stops at the dot with two digits, and the loop below accepts the
    // "2".
    if (i - 1 < min_digits) return false;
    if (i == word.size()) return true;
    if (word[i] != '.') return false;
    for (++i; i < word.size(); ++i) {
        if (!is_ascii_digit(word[i])) return false;
    }
    return true;
}

// Splits on runs of Unicode white space and accepts the text only if each piece looks like a modal
// word; one bad word rejects the whole, so ordinary messages are not taken for a parser state.
// Strict mode wants a digit in each word, loose mode only in the last. White space at either end
// also rejects.
std::optional<std::vector<std::string_view>> split_modal_views(std::string_view text, bool strict) {
    if (!text.empty()) {
        if (white_space_length_at(text, 0) > 0) return std::nullopt;
        auto last = cnc::gcode::decode_utf8_before(text, text.size());
        if (cnc::gcode::is_unicode_white_space(last.code_point)) return std::nullopt;
    }
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t space = white_space_length_at(text, i);
        if (space > 0) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += space;
        } else {
            if (start == std::string_view::npos) start = i;
            // Steps by whole decoded characters, so the bytes of a multi-byte character are not
            // examined as if each began a new one.
            i += cnc::gcode::decode_utf8_at(text, i).length;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    if (words.empty()) return std::nullopt;
    if (!modal_word_shape(words.back(), 1)) return std::nullopt;
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        if (!modal_word_shape(words[w], strict ? 1 : 0)) return std::nullopt;
    }
    return words;
}

ParserState parser_state_from(const std::vector<std::string_view>& words) {
    ParserState state;
    for (auto word : words) {
        // Loose splitting lets a bare letter through. It carries no value, so it is dropped here
        // and does not overwrite an earlier feed, spindle or tool with an empty string.
        if (word.size() == 1) continue;
        switch (word[0]) {
            case 'F':
                // The value stays as text after the letter, so "F500." gives "500.". If the word
                // is repeated, the last one wins.
                state.feed = std::string(word.substr(1));
                continue;
            case 'S':
                state.spindle = std::string(word.substr(1));
                continue;
            case 'T':
                state.tool = std::string(word.substr(1));
                continue;
            default:
                break;
        }
        const GroupEntry* entry = group_of(word);
        // A well-formed word that is in no group, such as "G4", is left out without rejecting the
        // rest of the line.
        if (!entry) continue;
        auto group = std::find_if(state.groups.begin(), state.groups.end(),
                                  [&](const ModalGroup& g) { return g.name == entry->group; });
        // Groups appear in the order their first word was received, not in table order, and a
        // group is created only together with a word. Further words join it: "M7 M8" gives one
        // coolant group holding both.
        if (group == state.groups.end()) {
            state.groups.push_back(ModalGroup{std::string(entry->group), {}});
            group = std::prev(state.groups.end());
        }
        group->words.emplace_back(word);
    }
    return state;
}

// ---- status reports ----------------------------------------------------

std::vector<std::string_view> status_field_views(std::string_view body) {
    // Scans for fields instead of splitting at "|", so damaged text between fields is stepped
    // over. "Idle|MPos:1.000,2.000,3.000|Pn:XY" gives "Idle", "MPos:1.000,2.000,3.000" and
    // "Pn:XY". The views must keep pointing into `body`, since keep_cut_values_whole works out
    // offsets from them.
    std::vector<std::string_view> fields;
    const std::size_t n = body.size();
    std::size_t i = 0;
    while (i < n) {
        if (i > 0 && body[i - 1] == '|') {
            // These two keys carry letters as their value. Without this case "Pn:XY" would come
            // out as "Pn" and "XY", neither with a colon, and Records would ignore both.
            std::size_t prefix = body.substr(i).starts_with("Pn:") ? 3 : body.substr(i).starts_with("A:") ? 2 : 0;
            if (prefix > 0) {
                std::size_t end = i + prefix;
                while (end < n && is_ascii_letter(body[end])) ++end;
                // The letters must fill the piece up to "|" or the end; otherwise the text falls
                // through to the general scan below.
                if (end > i + prefix && (end == n || body[end] == '|')) {
                    fields.push_back(body.substr(i, end - i));
                    i = end;
                    continue;
                }
            }
        }
        if (is_ascii_letter(body[i])) {
            std::size_t j = i;
            while (j < n && is_ascii_letter(body[j])) ++j;
            if (j + 1 < n && body[j] == ':' && is_number_char(body[j + 1])) {
                std::size_t k = j + 1;
                while (k < n && is_number_char(body[k])) ++k;
                // Takes up to five more values, six in all. A comma is consumed only when a number
                // character follows, so "SD:12.5,file.nc" yields "SD:12.5" and then the bare words
                // "file" and "nc".
                for (int more = 0; more < 5 && k + 1 < n && body[k] == ',' && is_number_char(body[k + 1]); ++more) {
                    ++k;
                    while (k < n && is_number_char(body[k])) ++k;
                }
                fields.push_back(body.substr(i, k - i));
                i = k;
            } else {
                fields.push_back(body.substr(i, j - i));
                i = j;
            }
            continue;
        }
        ++i;
    }
    return fields;
}

struct Record {
    std::string_view key;
    std::string_view values;  // the text after ":", not yet split
};

class Records {
public:
    explicit Records(const std::vector<std::string_view>& fields) {
        // Starts at 1 because the first field is the machine state: in "Hold:0" the colon
        // introduces a sub-state, not a record. Fields without a colon are ignored.
        for (std::size_t f = 1; f < fields.size(); ++f) {
            auto colon = fields[f].find(':');
            if (colon == std::string_view::npos) continue;
            records_.push_back({fields[f].substr(0, colon), fields[f].substr(colon + 1)});
        }
    }
    // The last record with this key.
    const Record* find(std::string_view key) const {
        for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
            if (r->key == key) return &*r;
        }
        return nullptr;
    }
    // No value means the key was not reported. A reported key gives its values as text,
    // unconverted.
    std::optional<std::vector<std::string>> texts(std::string_view key) const {
        const Record* record = find(key);
        if (!record) return std::nullopt;
        return owned(split_at(record->values, ','));
    }
    // Value `index` of the record, read as a number.
    std::optional<double> number(const Record* record, std::size_t index) const {
        if (!record) return std::nullopt;
        auto values = split_at(record->values, ',');
        // Short records are normal input: asking for index 1 of "FS:500" gives no value instead of
        // reading past the end.
        if (index >= values.size()) return std::nullopt;
        return parse_number_strict(values[index]);
    }
    std::optional<double> number(std::string_view key, std::size_t index) const { return number(find(key), index); }

private:
    std::vector<Record> records_;
};

// Noise can turn a position's "." into a character that ends the field
// ("MPos:1.000,2.000,-0]950"): what was read of its last value is a wrong
// place ("-0"), not a rounded one. That value keeps all it was sent with, up
// to the next field, so that it reads as no number and its axis keeps its
// last position.
void keep_cut_values_whole(std::string_view body, const std::vector<std::string_view>& fields, StatusReport& report) {
    for (std::string_view field : fields) {
        // Fields are views into `body`, so the pointer difference is the field's offset and `end`
        // is the first character after it. A field that ended at "|", a comma or the end of the
        // body was not cut.
        const std::size_t end = static_cast<std::size_t>(field.data() - body.data()) + field.size();
        if (end >= body.size() || body[end] == '|' || body[end] == ',') continue;
        std::optional<std::vector<std::string>>* list = field.starts_with("MPos:")  ? &report.machine_position
                                                        : field.starts_with("WPos:") ? &report.work_position
                                                        : field.starts_with("WCO:")  ? &report.work_offset
                                                                                     : nullptr;
        if (list == nullptr || !list->has_value() || (*list)->empty()) continue;
        // In the example above the field stops before "]", so "]950" is appended to "-0" and the
        // last value becomes "-0]950". With no further "|" the rest of the body is taken.
        const std::size_t next = body.find('|', end);
        (*list)->back() += std::string(body.substr(end, next == std::string_view::npos ? next : next - end));
    }
}

StatusReport status_report_from(std::string_view body) {
    StatusReport report;
    auto fields = status_field_views(body);
    if (fields.empty()) return report;

    std::string_view first = fields.front();
    auto colon = first.find(':');
    // Without a colon the length is npos and the whole field is the state. "Hold:1" gives state
    // "Hold" and sub-state 1.
    report.state = std::string(first.substr(0, colon));
    if (colon != std::string_view::npos) {
        if (auto sub = parse_number_strict(first.substr(colon + 1))) report.sub_state = clamp_to_u32(*sub);
    }

    Records records(fields);
    report.machine_position = records.texts("MPos");
    report.work_position = records.texts("WPos");
    report.work_offset = records.texts("WCO");
    // Must come after the three position lists are filled, because it extends their last value in
    // place.
    keep_cut_values_whole(body, fields, report);
    // The combined record takes precedence over the separate ones: "Bf:15,128" gives 15 planner
    // blocks and 128 bytes. Once it is present, "Buf" and "RX" are not consulted, even if one of
    // its values does not read.
    if (const Record* bf = records.find("Bf")) {
        report.planner_blocks = records.number(bf, 0);
        report.rx_bytes = records.number(bf, 1);
    } else {
        report.planner_blocks = records.number("Buf", 0);
        report.rx_bytes = records.number("RX", 0);
    }
    report.line_number = records.number("Ln", 0);
    if (const Record* fs = records.find("FS")) {
        report.feed_rate = records.number(fs, 0);
        report.spindle_speed = records.number(fs, 1);
    } else {
        // A plain "F" record carries no spindle value, so spindle_speed is not assigned here.
        report.feed_rate = records.number("F", 0);
    }
    if (const Record* pn = records.find("Pn")) {
        report.pins = std::string(split_at(pn->values, ',').front());
    } else if (const Record* lim = records.find("Lim")) {
        if (auto mask = records.number(lim, 0)) {
            // The limit mask is turned into the same letters that "Pn" uses, lowest bit first: 5
            // is binary 101, so bits 0 and 2 give "XZ". Bits above the fourth are ignored.
            std::uint32_t bits = clamp_to_u32(*mask);
            static constexpr char kAxes[] = {'X', 'Y', 'Z', 'A'};
            for (int bit = 0; bit < 4; ++bit) {
                if (bits & (1u << bit)) report.pins.push_back(kAxes[bit]);
            }
        }
    }
    if (const Record* ov = records.find("Ov")) {
        std::vector<double> overrides;
        // A value with no digit ("-" where noise cut the report) does not read.
        for (auto value : split_at(ov->values, ',')) {
            const bool digits = std::any_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            // An unreadable value becomes NaN instead of being skipped, so the others keep their
            // positions: "100,-,90" gives 100, NaN, 90.
            overrides.push_back(digits ? parse_number_strict(value).value_or(std::numeric_limits<double>::quiet_NaN())
                                       : std::numeric_limits<double>::quiet_NaN());
        }
        report.overrides = std::move(overrides);
    }
    if (const Record* a = records.find("A")) {
        report.accessories = std::string(split_at(a->values, ',').front());
    } else if (report.overrides) {
        // Overrides reported without an accessory record mean that none is active, so the text is
        // set but empty. With neither record the field is left alone, which lets callers tell
        // "none" from "not reported".
        report.accessories = std::string();
    }

    // Tool, card and homed values may hold any characters, so they are read
    // from the "|"-separated pieces as they stand.
    auto pieces = split_at(body, '|');
    // Piece 0 is the state. Each later piece is split at its first colon, so a value may itself
    // contain colons and commas: "SD:12.5,file.nc" keeps "12.5,file.nc" whole. When a key repeats,
    // the later piece overwrites the earlier.
    for (std::size_t p = 1; p < pieces.size(); ++p) {
        auto piece = pieces[p];
        auto split = piece.find(':');
        if (split == std::string_view::npos) continue;
        auto key = piece.substr(0, split);
        auto value = piece.substr(split + 1);
        if (key == "T") {
            report.tool = std::string(value);
        } else if (key == "SD") {
            report.sd_card = std::string(value);
        } else if (key == "H") {
            // Only the number before the first comma counts: "H:1,7" is homed and "H:0" is not. An
            // unreadable number clears the value, including one set by an earlier "H" piece.
            auto number = parse_number_strict(value.substr(0, value.find(',')));
            report.homed = number ? std::optional<bool>(*number != 0) : std::nullopt;
        }
    }
    return report;
}

// ---- the other line kinds ----------------------------------------------

constexpr std::array<std::string_view, 11> kParameterNames = {"G54", "G55", "G56", "G57", "G58", "G59",
                                                              "G28", "G30", "G92", "TLO", "PRB"};

std::optional<GrblLine> parameters_line(std::string_view inner) {
    auto colon = inner.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto name = inner.substr(0, colon);
    auto rest = inner.substr(colon + 1);
    // An unknown name or an empty value is not an error here: bracketed_line goes on to its other
    // forms and in the end keeps the text as a message.
    if (rest.empty() || std::find(kParameterNames.begin(), kParameterNames.end(), name) == kParameterNames.end())
        return std::nullopt;
    ParametersLine line;
    line.name = std::string(name);
    if (name == "TLO") {
        line.value = TextValue{std::string(rest)};
    } else if (name == "PRB") {
        ProbeValue probe;
        // A second colon separates coordinates from the result flag: "PRB:1.000,2.000,3.000:1"
        // gives three values and success. A flag that does not read, or is not exactly 1, means
        // failure.
        auto second = rest.find(':');
        if (second != std::string_view::npos) {
            probe.values = owned(split_at(rest.substr(0, second), ','));
            auto flag = parse_number_strict(rest.substr(second + 1));
            probe.success = flag && *flag == 1.0;
        } else {
            probe.values = owned(split_at(rest, ','));
        }
        line.value = std::move(probe);
    } else {
        line.value = CoordinatesValue{owned(split_at(rest, ','))};
    }
    return line;
}

GrblLine bracketed_line(std::string_view inner) {
    std::optional<std::string_view> gc;
    if (inner.starts_with("GC:")) gc = inner.substr(3);
    // The modal form is tried first, with or without the "GC:" prefix. It cannot swallow a
    // parameter line, since the colon in "G54:0.000,0.000,0.000" breaks the word shape. The loose
    // retry needs the prefix, because without it short plain text could pass for modal words.
    auto words = split_modal_views(gc.value_or(inner), true);
    if (!words && gc) words = split_modal_views(*gc, false);
    if (words) return ParserStateLine{parser_state_from(*words)};

    if (auto parameters = parameters_line(inner)) return std::move(*parameters);

    // A tag with nothing after it matches none of these, so "[HLP:]" ends up as a message with the
    // text "HLP:".
    if (inner.size() > 4) {
        auto text = std::string(inner.substr(4));
        if (inner.starts_with("HLP:")) return HelpLine{std::move(text)};
        if (inner.starts_with("VER:")) return VersionLine{std::move(text)};
        if (inner.starts_with("OPT:")) return OptionsLine{std::move(text)};
    }
    if (inner.size() > 5 && inner.starts_with("echo:")) return EchoLine{std::string(inner.substr(5))};
    if (inner.size() > 4 && inner.starts_with("MSG:")) return MessageLine{std::string(inner.substr(4))};
    return MessageLine{std::string(inner)};
}

std::optional<GrblLine> setting_line(std::string_view line) {
    if (!line.starts_with('$')) return std::nullopt;
    auto equals = line.find('=');
    // The name needs at least one character between "$" and "=", so "$=1" is refused. The name
    // keeps its "$".
    if (equals == std::string_view::npos || equals < 2) return std::nullopt;
    SettingLine setting;
    setting.name = std::string(line.substr(0, equals));
    auto after = line.substr(equals + 1);
    // The value ends at the first space and the rest is the comment, without its outer
    // parentheses: "$0=10 (step pulse, usec)" gives "$0", "10" and "step pulse, usec".
    auto space = after.find(' ');
    setting.value = std::string(after.substr(0, space));
    if (space != std::string_view::npos) {
        auto comment = cnc::gcode::trim_unicode_white_space_start(after.substr(space + 1));
        auto is_paren = [](char c) { return c == '(' || c == ')'; };
        while (!comment.empty() && is_paren(comment.front())) comment.remove_prefix(1);
        while (!comment.empty() && is_paren(comment.back())) comment.remove_suffix(1);
        setting.comment = std::string(comment);
    }
    return setting;
}

// Matches a name, white space and a dotted version. "Grbl 1.1f ['$' for help]" gives name "Grbl",
// version "1.1f" and the bracketed text as the rest. Ordinary text fails at the version, which
// must start with digits, a dot and digits.
std::optional<GrblLine> welcome_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_ascii_alnum(line[i])) ++i;
    if (i == 0 || i == line.size()) return std::nullopt;
    const std::size_t name_end = i;
    std::size_t space = 0;
    while (i < line.size() && (space = white_space_length_at(line, i)) > 0) i += space;
    if (i == name_end) return std::nullopt;

    const std::size_t version_start = i;
    // Moves the shared position `i` past a run of digits and tells whether there was at least one,
    // so the calls must stay in the order of the text.
    auto digits = [&] {
        std::size_t from = i;
        while (i < line.size() && is_ascii_digit(line[i])) ++i;
        return i > from;
    };
    if (!digits()) return std::nullopt;
    if (i >= line.size() || line[i] != '.') return std::nullopt;
    ++i;
    if (!digits()) return std::nullopt;
    while (i < line.size() && (is_ascii_alnum(line[i]) || line[i] == '.' || line[i] == '-')) ++i;

    WelcomeLine welcome;
    welcome.name = std::string(line.substr(0, name_end));
    welcome.version = std::string(line.substr(version_start, i - version_start));
    auto rest = cnc::gcode::trim_unicode_white_space(line.substr(i));
    auto open = rest.find('[');
    if (open != std::string_view::npos) {
        auto close = rest.find(']', open + 1);
        // The trailing text is kept whole, but only if it holds a bracket pair with something
        // inside; otherwise `rest` is not assigned and the line still counts as a welcome.
        if (close != std::string_view::npos && close != open + 1) welcome.rest = std::string(rest);
    }
    return welcome;
}

std::optional<std::uint32_t> reply_code(std::string_view text) {
    auto value = parse_number_strict(text);
    // A code is a positive whole number. The negated comparison also refuses NaN. "error:9" gives
    // 9, while "error:Bad number format" gives no code and the caller still has the text.
    if (!value || !(*value > 0) || *value != std::trunc(*value)) return std::nullopt;
    return clamp_to_u32(*value);
}

}  // namespace

GrblLine parse_grbl_line(std::string_view line) {
    if (line.size() >= 3 && line.front() == '<' && line.back() == '>') {
        // The brackets are cut off and the size test guarantees at least one character between
        // them. The report is shared and const, so copies of the line refer to one report that
        // nobody may change through it.
        return StatusLine{std::make_shared<const StatusReport>(status_report_from(line.substr(1, line.size() - 2)))};
    }
    if (line == "ok") return OkLine{};
    if (line.size() >= 6 && (line.starts_with("error:") || line.starts_with("ALARM:"))) {
        // Both prefixes are six characters long, so one offset serves both, and the first letter
        // then tells an error from an alarm.
        auto text = cnc::gcode::trim_unicode_white_space_start(line.substr(6));
        if (text.empty()) return OtherLine{};
        if (line.front() == 'e') return ErrorLine{std::string(text), reply_code(text)};
        return AlarmLine{std::string(text), reply_code(text)};
    }
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') return bracketed_line(line.substr(1, line.size() - 2));
    if (auto setting = setting_line(line)) return std::move(*setting);
    if (auto welcome = welcome_line(line)) return std::move(*welcome);
    return OtherLine{};
}

ParserState default_parser_state() {
    ParserState state;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDefaults = {{
        {"motion", "G0"},
        {"wcs", "G54"},
        {"plane", "G17"},
        {"units", "G21"},
        {"distance", "G90"},
        {"feedrate", "G94"},
        {"program", "M0"},
        {"spindle", "M5"},
        {"coolant", "M9"},
    }};
    // Each group gets exactly one word, under the same names as kModalGroups, so
    // parser_state_words finds them just as in a received state.
    for (auto [name, word] : kDefaults) state.groups.push_back(ModalGroup{std::string(name), {std::string(word)}});
    // Set to empty text rather than left without a value.
    state.feed = std::string();
    state.spindle = std::string();
    state.tool = std::string();
    return state;
}

std::optional<std::vector<std::string>> parser_state_words(const ParserState& state, std::string_view group) {
    for (const auto& entry : state.groups) {
        if (entry.name == group) return entry.words;
    }
    // No value means no word of that group was reported.
    return std::nullopt;
}

std::optional<ProbePoint> probe_point(const ParameterValue& value) {
    const auto* probe = std::get_if<ProbeValue>(&value);
    if (!probe) return std::nullopt;
    auto coordinate = [&](std::size_t index) {
        // A missing or unreadable coordinate becomes NaN, so a short probe reply still yields a
        // point and callers must test the axes they use.
        if (index >= probe->values.size()) return std::numeric_limits<double>::quiet_NaN();
        return parse_number_strict(probe->values[index]).value_or(std::numeric_limits<double>::quiet_NaN());
    };
    return ProbePoint{coordinate(0), coordinate(1), coordinate(2), probe->success};
}

std::string received_line_text(std::span<const std::uint8_t> line) {
    // Drops at most one terminator byte. parse_grbl_line compares and tests line ends exactly, so
    // "ok\r" would otherwise not be read as "ok".
    if (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line = line.first(line.size() - 1);
    std::string_view bytes(reinterpret_cast<const char*>(line.data()), line.size());
    return cnc::gcode::decode_line_text(bytes).to_string();
}

io::IoResult<std::string> received_line_text(const io::IoResult<std::vector<std::uint8_t>>& line) {
    // A failed read passes its error on unchanged, and nothing is decoded.
    if (!line) return std::unexpected(line.error());
    return received_line_text(std::span<const std::uint8_t>(*line));
}

std::optional<std::vector<std::string>> split_modal_words(std::string_view text, bool strict) {
    auto words = split_modal_views(text, strict);
    if (!words) return std::nullopt;
    // The words are copied, so the result may outlive `text`.
    return owned(*words);
}

std::vector<std::string> split_status_fields(std::string_view body) { return owned(status_field_views(body)); }

}  // namespace cnc::controller
