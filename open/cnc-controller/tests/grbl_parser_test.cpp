/*
 * Pins down how one received text line becomes a typed GrblLine, and how the smaller splitting and
 * decoding helpers behave. Rows pair a raw line with the complete expected value, and expect_lines
 * parses and compares them. Text that fits no known shape is not an error: it comes out as
 * OtherLine, or as MessageLine when it is closed in brackets. Numbers in positions, settings and
 * modal words stay as received text, so no digits are lost to conversion. The last tests cover
 * decoding bytes before parsing and lines of extreme length.
 */
#include "cnc/controller/dialect/grbl/parser.hpp"

#include "grbl_print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace cnc::controller {
namespace {

using Texts = std::vector<std::string>;

// The report sits behind a pointer to const, so it must be filled before it is moved in. Fields
// the callback leaves alone keep their defaults, which makes each row also a check that the parser
// set nothing else.
GrblLine status(const std::function<void(StatusReport&)>& fill) {
    StatusReport report;
    fill(report);
    return StatusLine{std::make_shared<const StatusReport>(std::move(report))};
}

ModalGroup group(std::string name, Texts words) { return ModalGroup{std::move(name), std::move(words)}; }

// The arguments run feed, spindle, tool, while controllers send the words as T, F, S. For "T0 F0.
// S0." the call therefore ends in "0.", "0.", "0".
GrblLine parser_state(std::vector<ModalGroup> groups, std::optional<std::string> feed = std::nullopt,
                      std::optional<std::string> spindle = std::nullopt, std::optional<std::string> tool = std::nullopt) {
    return ParserStateLine{ParserState{std::move(groups), std::move(feed), std::move(spindle), std::move(tool)}};
}

struct LineCase {
    std::string line;
    GrblLine expected;
};

// Compares with == inside EXPECT_TRUE so that a failure prints both values through describe. The
// trace names the row, since every failure is raised from this same statement.
void expect_lines(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("line: " + c.line);
        auto parsed = parse_grbl_line(c.line);
        EXPECT_TRUE(parsed == c.expected) << "parsed:   " << describe(parsed) << "\nexpected: " << describe(c.expected);
    }
}

// "ok" must match exactly; a space on either side makes it an OtherLine. After "error:" or
// "ALARM:" leading spaces are skipped and the text is kept, but a code is set only for a whole
// number above zero, so "0", "-1" and "1.5" have none. A number too large for 32 bits is held at
// 4294967295. An empty tail or a prefix in another case is not recognised.
TEST(ParseGrblLine, AcknowledgementsErrorsAndAlarms) {
    expect_lines({
        {"ok", OkLine{}},
        {" ok", OtherLine{}},
        {"ok ", OtherLine{}},
        {"OK", OtherLine{}},
        {"", OtherLine{}},
        {"error:9", ErrorLine{"9", 9}},
        {"error:+7", ErrorLine{"+7", 7}},
        {"error:  22", ErrorLine{"22", 22}},
        {"error: Invalid gcode ID:33", ErrorLine{"Invalid gcode ID:33", std::nullopt}},
        {"error:0", ErrorLine{"0", std::nullopt}},
        {"error:-1", ErrorLine{"-1", std::nullopt}},
        {"error:1.5", ErrorLine{"1.5", std::nullopt}},
        {"error:99999999999", ErrorLine{"99999999999", 4294967295u}},
        {"error:", OtherLine{}},
        {"Error:1", OtherLine{}},
        {"ALARM:1", AlarmLine{"1", 1}},
        {"ALARM:Homing fail", AlarmLine{"Homing fail", std::nullopt}},
        {"ALARM: ", OtherLine{}},
        {"alarm:1", OtherLine{}},
    });
}

// Fields may be separated by "|" or by commas, and the comma form must still keep the commas
// inside a position together. A closed report with unusable content, such as "<123>", is still a
// status with nothing set, while "<>" and anything after the ">" give OtherLine.
TEST(ParseGrblLine, StatusReportsInBothDialects) {
    expect_lines({
        {"<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>", status([](StatusReport& r) {
             r.state = "Idle";
             r.machine_position = Texts{"0.000", "0.000", "0.000"};
             r.work_offset = Texts{"0.000", "0.000", "0.000"};
             r.feed_rate = 0;
             r.spindle_speed = 0;
         })},
        {"<Idle,MPos:0.000,0.000,0.000,WPos:1.000,2.000,3.000>", status([](StatusReport& r) {
             r.state = "Idle";
             r.machine_position = Texts{"0.000", "0.000", "0.000"};
             r.work_position = Texts{"1.000", "2.000", "3.000"};
         })},
        {"<Run,MPos:5.529,0.560,7.000,WPos:1.529,-5.440,-0.000,Buf:3,RX:15,Ln:42,F:500.,Lim:010>",
         status([](StatusReport& r) {
             r.state = "Run";
             r.machine_position = Texts{"5.529", "0.560", "7.000"};
             r.work_position = Texts{"1.529", "-5.440", "-0.000"};
             r.planner_blocks = 3;
             r.rx_bytes = 15;
             r.line_number = 42;
             // The trailing point in "500." is accepted as part of the number.
             r.feed_rate = 500;
             // "010" is read as decimal ten, not as binary or octal. Ten is 8 + 2, and with X, Y,
             // Z, A as bits 1, 2, 4, 8 that gives Y and A.
             r.pins = "YA";
         })},
        {"<Hold:1|MPos:0,0,0>", status([](StatusReport& r) {
             r.state = "Hold";
             r.sub_state = 1;
             r.machine_position = Texts{"0", "0", "0"};
         })},
        {"<Door:1,2|F:3>", status([](StatusReport& r) {
             // "1,2" is not taken as a sub-state, so sub_state stays unset, yet the fields after
             // it are still read.
             r.state = "Door";
             r.feed_rate = 3;
         })},
        {"<Hold:1.5>", status([](StatusReport& r) {
             r.state = "Hold";
             // The fraction is cut, so 1.5 gives 1; the negative value in the next row sets no
             // sub-state at all.
             r.sub_state = 1;
         })},
        {"<Hold:-1>", status([](StatusReport& r) { r.state = "Hold"; })},
        {"<Jog|WPos:1.000,2.000,3.000,4.000|Bf:15,128|Ln:7|Pn:XYZPD|A:SFM|Ov:100,50,120>", status([](StatusReport& r) {
             r.state = "Jog";
             r.work_position = Texts{"1.000", "2.000", "3.000", "4.000"};
             r.planner_blocks = 15;
             r.rx_bytes = 128;
             r.line_number = 7;
             r.pins = "XYZPD";
             r.accessories = "SFM";
             r.overrides = std::vector<double>{100, 50, 120};
         })},
        {"<123>", status([](StatusReport&) {})},
        {"< >", status([](StatusReport&) {})},
        {"<>", OtherLine{}},
        {"<", OtherLine{}},
        {"<Idle", OtherLine{}},
        {"<Idle>x", OtherLine{}},
        {"<Idle|MPos:1,2,3|MPos:4,5,6>", status([](StatusReport& r) {
             r.state = "Idle";
             // When a field is repeated, the last one wins.
             r.machine_position = Texts{"4", "5", "6"};
         })},
        {"<Idle|MPos:1,2,3,4,5,6,7>", status([](StatusReport& r) {
             r.state = "Idle";
             // A position holds at most six values; the seventh is dropped without losing the
             // first six.
             r.machine_position = Texts{"1", "2", "3", "4", "5", "6"};
         })},
        {"<Idle|MPos:-1.5,+2>", status([](StatusReport& r) {
             r.state = "Idle";
             // A leading plus is not part of a position value, so the list ends before "+2".
             r.machine_position = Texts{"-1.5"};
         })},
    });
}

// Noise on the line can turn a "." into a character that ends the field:
// what was read of the value ("-0" for "-0.950") would be a wrong place, so
// the value keeps what came with it and reads as no number; a field the
// noise left whole still reads as it was.
TEST(ParseGrblLine, APositionValueNoiseCutKeepsWhatCameWithIt) {
    expect_lines({
        {"<Run|MPos:12.500,3.000,-0]950|FS:300,0>", status([](StatusReport& r) {
             r.state = "Run";
             r.machine_position = Texts{"12.500", "3.000", "-0]950"};
             r.feed_rate = 300;
             r.spindle_speed = 0;
         })},
        {"<Run|WPos:12.500,3.000,-0]950>", status([](StatusReport& r) {
             r.state = "Run";
             r.work_position = Texts{"12.500", "3.000", "-0]950"};
         })},
        {"<Run|MPos:1.000,2.000,3.000|WCO:0.000,0.0#0,0.000|FS:3]00,0>", status([](StatusReport& r) {
             r.state = "Run";
             r.machine_position = Texts{"1.000", "2.000", "3.000"};
             // Once a value is damaged, the rest of the field stays attached to it, comma
             // included, so there are two values here and not three.
             r.work_offset = Texts{"0.000", "0.0#0,0.000"};
             // FS is not a position: reading stops at the bracket, which leaves 3 as the feed and
             // no spindle speed.
             r.feed_rate = 3;
         })},
    });
}

// Controllers name the same quantity in different ways, so one field has to win when two appear.
// Bf outranks Buf and RX, FS outranks F, and a filled Pn outranks Lim. The winner counts as a
// whole: a value it lacks is left unset, not borrowed from the weaker field.
TEST(ParseGrblLine, StatusFieldPrecedence) {
    expect_lines({
        {"<Idle|Bf:15,128|Buf:3>", status([](StatusReport& r) {
             r.state = "Idle";
             r.planner_blocks = 15;
             r.rx_bytes = 128;
         })},
        {"<Idle|Bf:1|RX:5>", status([](StatusReport& r) {
             r.state = "Idle";
             // Bf gave no second number, yet RX:5 does not fill in the receive buffer.
             r.planner_blocks = 1;
         })},
        {"<Idle|Bf:-,5>", status([](StatusReport& r) {
             r.state = "Idle";
             // An unreadable first value does not shift the second one into its place.
             r.rx_bytes = 5;
         })},
        {"<Idle|FS:-,300|F:100>", status([](StatusReport& r) {
             r.state = "Idle";
             // The feed stays unset although F:100 follows, because FS was present.
             r.spindle_speed = 300;
         })},
        {"<Idle|Ov:100,100,100>", status([](StatusReport& r) {
             r.state = "Idle";
             r.overrides = std::vector<double>{100, 100, 100};
             // Overrides without an accessory field mean that nothing is switched on, which is an
             // empty text and not an unset one. Grbl leaves the A field out in that case.
             r.accessories = "";
         })},
        {"<Idle|A:SFM|Ov:50,50,50>", status([](StatusReport& r) {
             r.state = "Idle";
             r.overrides = std::vector<double>{50, 50, 50};
             r.accessories = "SFM";
         })},
        {"<Idle|Lim:010|Pn:Z>", status([](StatusReport& r) {
             r.state = "Idle";
             r.pins = "Z";
         })},
        {"<Idle|Lim:1.9>", status([](StatusReport& r) {
             r.state = "Idle";
             // The mask is cut to a whole number first, so 1.9 counts as 1.
             r.pins = "X";
         })},
        {"<Idle|Lim:100>", status([](StatusReport& r) {
             r.state = "Idle";
             // 100 is 64 + 32 + 4. The 4 is Z, and the two higher bits have no axis letter.
             r.pins = "Z";
         })},
        {"<Idle|Lim:7>", status([](StatusReport& r) {
             r.state = "Idle";
             r.pins = "XYZ";
         })},
        {"<Idle|Pn:|Lim:1>", status([](StatusReport& r) {
             r.state = "Idle";
             // A Pn field with no letters does not count as present, so Lim is used after all.
             r.pins = "X";
         })},
        {"<Run|Pn:XYZ1|A:S>", status([](StatusReport& r) {
             r.state = "Run";
             // The digit breaks the Pn field apart, so no pins are set, but the field after it is
             // still read.
             r.accessories = "S";
         })},
    });
}

// Tool and card values are kept as raw text, spaces and commas included. The T field is recognised
// in the "|" form and not in "<Idle,T:1>". H reads its first number, where anything but zero means
// homed. The last H decides even when unreadable, so "H:1|H:x" ends up unset.
TEST(ParseGrblLine, ToolCardAndHomedPieces) {
    expect_lines({
        {"<Idle|T:1|SD:5,a|T:3>", status([](StatusReport& r) {
             r.state = "Idle";
             r.tool = "3";
             r.sd_card = "5,a";
         })},
        {"<Idle|T: 7 >", status([](StatusReport& r) {
             r.state = "Idle";
             r.tool = " 7 ";
         })},
        {"<Idle|SD:50.0,file.nc>", status([](StatusReport& r) {
             r.state = "Idle";
             r.sd_card = "50.0,file.nc";
         })},
        {"<Idle,T:1>", status([](StatusReport& r) { r.state = "Idle"; })},
        {"<T:5|Idle>", status([](StatusReport& r) {
             // The first field is always taken as the state, so a leading "T:5" becomes state "T"
             // with sub-state 5 and not a tool number.
             r.state = "T";
             r.sub_state = 5;
         })},
        {"<Idle|H:0>", status([](StatusReport& r) {
             r.state = "Idle";
             r.homed = false;
         })},
        {"<Idle|H:2>", status([](StatusReport& r) {
             r.state = "Idle";
             r.homed = true;
         })},
        {"<Idle|H:1,7>", status([](StatusReport& r) {
             r.state = "Idle";
             r.homed = true;
         })},
        {"<Idle|H:x>", status([](StatusReport& r) { r.state = "Idle"; })},
        {"<Idle|H:1|H:x>", status([](StatusReport& r) { r.state = "Idle"; })},
    });
}

// An unreadable override keeps its slot as NaN, so the values after it do not move to the wrong
// position. It needs a test of its own because NaN never equals NaN, and a row in an expect_lines
// table could not match.
TEST(ParseGrblLine, OverridesThatAreNotNumbersAreNaN) {
    auto line = parse_grbl_line("<Idle|Ov:100,-,100>");
    // Points into the local variant, so the parsed line has to stay alive while the report is
    // read.
    auto* status_line = std::get_if<StatusLine>(&line);
    ASSERT_TRUE(status_line);
    const auto& overrides = status_line->report->overrides;
    ASSERT_TRUE(overrides);
    ASSERT_EQ(overrides->size(), 3u);
    EXPECT_EQ((*overrides)[0], 100);
    EXPECT_TRUE(std::isnan((*overrides)[1]));
    EXPECT_EQ((*overrides)[2], 100);
}

// The "GC:" tag is optional. Groups appear in the order of their first word, and later words of a
// group join it, repeats included: M9, M7 and M8 all end up in coolant. For F, S and T the last
// value wins. Words of no known group, such as G00, M05 or G59.1, are dropped. A bare "F" is
// skipped in the middle, but at the end it turns the whole line into a MessageLine, as do an
// unknown letter and a leading space.
TEST(ParseGrblLine, ModalState) {
    expect_lines({
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0 G49 M6 G38.2 M7 M8]",
         parser_state({group("motion", {"G0", "G38.2"}), group("wcs", {"G54"}), group("plane", {"G17"}),
                       group("units", {"G21"}), group("distance", {"G90"}), group("feedrate", {"G94"}),
                       group("spindle", {"M5"}), group("coolant", {"M9", "M7", "M8"})},
                      "0", "0", "0")},
        {"[G0 G54 G17 G21 G90 G94 M0 M5 M9 T0 F0. S0.]",
         parser_state({group("motion", {"G0"}), group("wcs", {"G54"}), group("plane", {"G17"}), group("units", {"G21"}),
                       group("distance", {"G90"}), group("feedrate", {"G94"}), group("program", {"M0"}),
                       group("spindle", {"M5"}), group("coolant", {"M9"})},
                      "0.", "0.", "0")},
        {"[GC:G00 G54 M05]", parser_state({group("wcs", {"G54"})})},
        {"[GC:M5 G1]", parser_state({group("spindle", {"M5"}), group("motion", {"G1"})})},
        {"[GC:G0 G0 G1]", parser_state({group("motion", {"G0", "G0", "G1"})})},
        {"[GC:G0 F G54]", parser_state({group("motion", {"G0"}), group("wcs", {"G54"})})},
        {"[GC:G1 F100 F200.5 S1000 T2]", parser_state({group("motion", {"G1"})}, "200.5", "1000", "2")},
        {"[GC:G59.1 G43.1 M30]", parser_state({group("program", {"M30"})})},
        {"[GC:G0 G54 X]", MessageLine{"GC:G0 G54 X"}},
        {"[GC:G0 G54 F]", MessageLine{"GC:G0 G54 F"}},
        {"[GC: G0]", MessageLine{"GC: G0"}},
        {"[GC:G0  G54]", parser_state({group("motion", {"G0"}), group("wcs", {"G54"})})},
        {"[GC:]", MessageLine{"GC:"}},
        {"[G0 F]", MessageLine{"G0 F"}},
    });
}

// Coordinates are split at commas and empty values are kept, so "1,,2," gives four entries and
// later axes keep their index. TLO stays one text. For PRB the part after the colon is the success
// flag: "1.0" is true, while "0", an empty part or none is false. An empty tail, an unlisted name
// such as G53 or a lowercase name gives a MessageLine that still holds the name.
TEST(ParseGrblLine, NamedParameters) {
    expect_lines({
        {"[G54:0.000,0.000,0.000]", ParametersLine{"G54", CoordinatesValue{{"0.000", "0.000", "0.000"}}}},
        {"[G28:1.000,2.000,3.000]", ParametersLine{"G28", CoordinatesValue{{"1.000", "2.000", "3.000"}}}},
        {"[G92:0.000,0.000,0.000]", ParametersLine{"G92", CoordinatesValue{{"0.000", "0.000", "0.000"}}}},
        {"[G54:1,,2,]", ParametersLine{"G54", CoordinatesValue{{"1", "", "2", ""}}}},
        {"[G54:1,2,3:4]", ParametersLine{"G54", CoordinatesValue{{"1", "2", "3:4"}}}},
        {"[TLO:0.000]", ParametersLine{"TLO", TextValue{"0.000"}}},
        {"[TLO:1,2:3]", ParametersLine{"TLO", TextValue{"1,2:3"}}},
        {"[PRB:1.000,2.000,-3.500:1]", ParametersLine{"PRB", ProbeValue{{"1.000", "2.000", "-3.500"}, true}}},
        {"[PRB:1,2,3:1.0]", ParametersLine{"PRB", ProbeValue{{"1", "2", "3"}, true}}},
        {"[PRB:1,2,3:0]", ParametersLine{"PRB", ProbeValue{{"1", "2", "3"}, false}}},
        {"[PRB:1,2,3:]", ParametersLine{"PRB", ProbeValue{{"1", "2", "3"}, false}}},
        {"[PRB:1,2,3]", ParametersLine{"PRB", ProbeValue{{"1", "2", "3"}, false}}},
        {"[G54:]", MessageLine{"G54:"}},
        {"[G53:1,2,3]", MessageLine{"G53:1,2,3"}},
        {"[tlo:1]", MessageLine{"tlo:1"}},
    });
}

// A known tag is removed when text follows it; with an empty tail the line becomes a MessageLine
// that keeps the tag. "[FIRMWARE:grblHAL]" and "[MSG:FIRMWARE:grblHAL]" yield the same message, so
// firmware detection has one form to handle.
TEST(ParseGrblLine, TaggedAndOtherBracketedTexts) {
    expect_lines({
        {"[MSG:Caution: Unlocked]", MessageLine{"Caution: Unlocked"}},
        {"[MSG:]", MessageLine{"MSG:"}},
        {"[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]",
         HelpLine{"$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x"}},
        {"[VER:1.1h.20190825:]", VersionLine{"1.1h.20190825:"}},
        {"[OPT:V,15,128]", OptionsLine{"V,15,128"}},
        {"[OPT:]", MessageLine{"OPT:"}},
        {"[echo:G0X1]", EchoLine{"G0X1"}},
        {"[echo:]", MessageLine{"echo:"}},
        {"[FIRMWARE:grblHAL]", MessageLine{"FIRMWARE:grblHAL"}},
        {"[MSG:FIRMWARE:grblHAL]", MessageLine{"FIRMWARE:grblHAL"}},
        {"[]", OtherLine{}},
        {"[x", OtherLine{}},
        {"[x]", MessageLine{"x"}},
    });
}

// The key runs to the first "=" and needs something after the "$"; later "=" signs belong to the
// value. The value ends at the first space, not at a tab, and the rest is the description without
// its outer parentheses. In "$0 = 10" the value is therefore empty and "10" becomes the
// description. Trailing space inside a description is kept.
TEST(ParseGrblLine, Settings) {
    expect_lines({
        {"$0=10 (step pulse, usec)", SettingLine{"$0", "10", "step pulse, usec"}},
        {"$0=10", SettingLine{"$0", "10", ""}},
        {"$0=10 ", SettingLine{"$0", "10", ""}},
        {"$110=500.000", SettingLine{"$110", "500.000", ""}},
        {"$N0=", SettingLine{"$N0", "", ""}},
        {"$ 0=1", SettingLine{"$ 0", "1", ""}},
        {"$0=1=2", SettingLine{"$0", "1=2", ""}},
        {"$0 = 10", SettingLine{"$0 ", "", "10"}},
        {"$0=1 ((x))", SettingLine{"$0", "1", "x"}},
        {"$0=1\t(x)", SettingLine{"$0", "1\t(x)", ""}},
        {"$0=1    spaced out ", SettingLine{"$0", "1", "spaced out "}},
        {"$$", OtherLine{}},
        {"$0", OtherLine{}},
        {"$=5", OtherLine{}},
    });
}

// A version needs digits on both sides of a point and may carry a suffix, so "1.1-beta" and "1.2."
// pass while "1.", "v1.1h" and "1.x" do not. Text after it is kept when it holds a filled bracket
// pair, as in "x [abc] y". Loose words, an unclosed bracket or "[][x]" leave it empty, but the
// line is still a banner.
TEST(ParseGrblLine, WelcomeBanners) {
    expect_lines({
        {"Grbl 1.1h ['$' for help]", WelcomeLine{"Grbl", "1.1h", "['$' for help]"}},
        {"Grbl 3.7 [FluidNC v3.7.8]", WelcomeLine{"Grbl", "3.7", "[FluidNC v3.7.8]"}},
        {"GrblHAL 1.1f ['$' or '$HELP' for help]", WelcomeLine{"GrblHAL", "1.1f", "['$' or '$HELP' for help]"}},
        {"Grbl 1.1h.20190830 ['$' for help]", WelcomeLine{"Grbl", "1.1h.20190830", "['$' for help]"}},
        {"Grbl 1.1-beta", WelcomeLine{"Grbl", "1.1-beta", ""}},
        {"Grbl 1.2.", WelcomeLine{"Grbl", "1.2.", ""}},
        {"Grbl 1.1h", WelcomeLine{"Grbl", "1.1h", ""}},
        {"Grbl \t 1.1h  ['$' for help]  ", WelcomeLine{"Grbl", "1.1h", "['$' for help]"}},
        {"Grbl 1.1h extra text", WelcomeLine{"Grbl", "1.1h", ""}},
        {"Grbl 1.1h [][x]", WelcomeLine{"Grbl", "1.1h", ""}},
        {"Grbl 1.1h [abc", WelcomeLine{"Grbl", "1.1h", ""}},
        {"Grbl 1.1h x [abc] y", WelcomeLine{"Grbl", "1.1h", "x [abc] y"}},
        {"Grbl1 1.1 x", WelcomeLine{"Grbl1", "1.1", ""}},
        {"Grbl 1.x", OtherLine{}},
        {"Grbl v1.1h", OtherLine{}},
        {"Grbl .1", OtherLine{}},
        {"Grbl 1.", OtherLine{}},
        {"Grbl 1", OtherLine{}},
        {"Grbl-1.1 x", OtherLine{}},
        {"Grbl", OtherLine{}},
        {" Grbl 1.1h", OtherLine{}},
    });
}

// Shows the raw pieces behind the status tests above. "Pn:XYZ1" falls apart into "Pn" and "XYZ",
// which is why that report has no pins, and a position stops after six values or before "+2".
TEST(SplitStatusFields, FindsFieldsInEitherDialect) {
    struct Case {
        std::string body;
        Texts fields;
    } cases[] = {
        {"Idle,MPos:0.000,0.000,0.000,WPos:0.000,0.000,0.000",
         {"Idle", "MPos:0.000,0.000,0.000", "WPos:0.000,0.000,0.000"}},
        {"Run|Pn:XYZ1|A:S", {"Run", "Pn", "XYZ", "A:S"}},
        {"Idle|MPos:1,2,3,4,5,6,7", {"Idle", "MPos:1,2,3,4,5,6"}},
        {"Idle|MPos:-1.5,+2", {"Idle", "MPos:-1.5"}},
        {"Idle|Pn:XZ|A:SF", {"Idle", "Pn:XZ", "A:SF"}},
        {"", {}},
        {"123", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(split_status_fields(c.body), c.fields);
    }
}

// Strict mode wants a digit straight after each letter, so one bare "F" refuses the whole text.
// Lenient mode lets "F", "G." and "S.5" through, but still refuses a bare letter at the end,
// spaces around the text and a letter such as X. A refusal returns nothing at all, never the words
// read so far.
TEST(SplitModalWords, StrictAndLenientRules) {
    struct Case {
        std::string text;
        bool strict;
        std::optional<Texts> words;
    } cases[] = {
        {"G0 G54 F0.", true, Texts{"G0", "G54", "F0."}},
        {"G38.2 S1000", true, Texts{"G38.2", "S1000"}},
        {"G0 F G54", true, std::nullopt},
        {"G0 F G54", false, Texts{"G0", "F", "G54"}},
        {"G. S.5 T1", false, Texts{"G.", "S.5", "T1"}},
        {"G0 F", false, std::nullopt},
        {" G0", false, std::nullopt},
        {"G0 ", false, std::nullopt},
        {"G0\xC2\xA0G1", true, Texts{"G0", "G1"}},  // a no-break space separates too
        {"", true, std::nullopt},
        {"X1", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_modal_words(c.text, c.strict), c.words);
    }
}

// The order of the default groups is fixed from motion to coolant. The default feed is present but
// empty, which differs from an unset one, and group names are matched with their case.
TEST(ParserState, DefaultsAndAccessors) {
    auto state = default_parser_state();
    ASSERT_EQ(state.groups.size(), 9u);
    EXPECT_EQ(state.groups[0], group("motion", {"G0"}));
    EXPECT_EQ(state.groups[8], group("coolant", {"M9"}));
    EXPECT_EQ(state.feed, "");
    EXPECT_EQ(parser_state_words(state, "units"), Texts{"G21"});
    EXPECT_EQ(parser_state_words(state, "Units"), std::nullopt);
}

// A missing value and an unreadable one both become NaN, so a short probe result still gives a
// point and callers must check each axis. No point is returned when the value is of another kind,
// such as coordinates.
TEST(ProbePoint, ReadsTheFirstThreeValues) {
    auto point = probe_point(ProbeValue{{"1.5", "-2", "x"}, true});
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, 1.5);
    EXPECT_EQ(point->y, -2);
    EXPECT_TRUE(std::isnan(point->z));
    EXPECT_TRUE(point->success);
    auto short_point = probe_point(ProbeValue{{"1"}, false});
    ASSERT_TRUE(short_point);
    EXPECT_TRUE(std::isnan(short_point->y));
    EXPECT_FALSE(probe_point(CoordinatesValue{{"1", "2", "3"}}));
}

// Just one trailing character is removed, so "\r\n" leaves the "\r" behind. Bytes that are not
// valid UTF-8 are taken as Latin-1 and re-encoded: E9 becomes C3 A9.
TEST(ReceivedLineText, RemovesOneLineEndAndDecodes) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ok\r\n", "ok\r"},
        {"ok\n", "ok"},
        {"ok\r", "ok"},
        {"ok", "ok"},
        {"o\xE9", "o\xC3\xA9"},      // not UTF-8: Latin-1
        {"G\xC2\xB0", "G\xC2\xB0"},  // UTF-8 stays
        {"", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(received_line_text(std::span<const std::uint8_t>(bytes)), c.text);
    }
    // A failed read passes through with its error intact, so callers can decode first and check
    // once.
    io::IoResult<std::vector<std::uint8_t>> failed = io::io_error(io::IoErrorKind::Other, "gone");
    EXPECT_EQ(received_line_text(failed).error().message, "gone");
}

// The parser must hold up against whatever arrives on the wire.
TEST(ParseGrblLine, SurvivesHostileLines) {
    // The row with a zero byte gives its length of 6 explicitly, because a string built from the
    // bare literal would end at that byte.
    std::string lines[] = {
        std::string(100000, '<') + ">",
        "<" + std::string(100000, '|') + ">",
        "<Idle|MPos:" + std::string(50000, ',') + ">",
        "[GC:" + std::string(50000, 'G') + "]",
        std::string("\xFF\xFE<\x00|>", 6),
        "error:" + std::string(400, '9'),
        "<Idle|Lim:" + std::string(400, '9') + ">",
        "$" + std::string(10000, '=') ,
        "Grbl 1." + std::string(10000, '1'),
    };
    // The results are discarded; returning from each call is the whole check.
    for (const auto& line : lines) (void)parse_grbl_line(line);
    auto huge = parse_grbl_line("<Idle|Lim:" + std::string(400, '9') + ">");
    // Four hundred nines exceed the largest double, about 1.8e308. The mask must still be usable
    // and name the four axis letters.
    EXPECT_EQ(std::get<StatusLine>(huge).report->pins, "XYZA");
}

}  // namespace
}  // namespace cnc::controller
