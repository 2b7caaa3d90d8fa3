/*
 * These tests feed GRBL reply lines, written as text, through parse_grbl_line and apply_reply_line
 * into a MachineState, then compare the fields left behind. The state accumulates: each line is
 * merged onto what earlier lines left, so many cases send a full report first and a shorter or
 * garbled one after it. What is checked is therefore mostly which fields a later line replaces,
 * which it clears and which it leaves alone. Positions and offsets are held as text, so their
 * number of decimals is part of the expected result.
 */
#include "cnc/controller/machine_state.hpp"

#include "grbl_print.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using Texts = std::vector<std::string>;

// Lines are applied in the order given to one fresh state, so a second line shows what survives
// from the first.
MachineState after(std::initializer_list<std::string_view> lines) {
    MachineState state;
    for (auto line : lines) apply_reply_line(state, parse_grbl_line(line));
    return state;
}

// Work position is machine position minus work offset, and whichever of the two a report leaves
// out is computed: 10.000 - 2.500 gives 7.500, and the other way 1.00 + 1 gives 2.00. The result
// takes the decimals of the reported position, not of the offset, so 1.5 - 0.333 = 1.167 becomes
// "1.2" and 10 - 0.333 becomes "10". An axis the offset does not cover counts as offset zero. When
// a report gives both positions, neither is recomputed, even if they disagree with the offset.
TEST(MergeStatusReport, CompletesPositionsFromTheWorkOffset) {
    struct Case {
        std::string name;
        std::vector<std::string_view> lines;
        std::optional<Texts> machine;
        std::optional<Texts> work;
        // Empty means no report has carried a WCO field yet, which differs from an offset of zero;
        // the two positions are then taken as equal.
        std::optional<Texts> offset;
    } cases[] = {
        {"offset given",
         {"<Idle|MPos:10.000,5.000,0.000|FS:0,0|WCO:2.500,0.000,-1.000>"},
         Texts{"10.000", "5.000", "0.000"},
         Texts{"7.500", "5.000", "1.000"},
         Texts{"2.500", "0.000", "-1.000"}},
        {"offset kept",
         {"<Idle|MPos:10.000,5.000,0.000|FS:0,0|WCO:2.500,0.000,-1.000>", "<Idle|MPos:11.000,5.000,0.000|FS:0,0>"},
         Texts{"11.000", "5.000", "0.000"},
         Texts{"8.500", "5.000", "1.000"},
         Texts{"2.500", "0.000", "-1.000"}},
        {"no offset ever seen",
         {"<Run|WPos:1.0,2.0,3.0|Bf:15,128>"},
         Texts{"1.0", "2.0", "3.0"},
         Texts{"1.0", "2.0", "3.0"},
         std::nullopt},
        {"work position with offset",
         {"<Idle|WPos:1.00,2.00,3.00|WCO:1,1,1>"},
         Texts{"2.00", "3.00", "4.00"},
         Texts{"1.00", "2.00", "3.00"},
         Texts{"1", "1", "1"}},
        {"decimals of the reported text",
         {"<Idle|MPos:10,1.5,2.25|WCO:0.333,0.333,0.333>"},
         Texts{"10", "1.5", "2.25"},
         Texts{"10", "1.2", "1.92"},
         Texts{"0.333", "0.333", "0.333"}},
        {"a fourth axis without offset",
         {"<Idle|MPos:1.000,2.000,3.000,4.000|WCO:1.000,1.000,1.000>"},
         Texts{"1.000", "2.000", "3.000", "4.000"},
         Texts{"0.000", "1.000", "2.000", "4.000"},
         Texts{"1.000", "1.000", "1.000"}},
        {"both given are stored as they are",
         {"<Idle|MPos:1.000,2.000,3.000|WPos:9,9,9|WCO:5,5,5>"},
         Texts{"1.000", "2.000", "3.000"},
         Texts{"9", "9", "9"},
         Texts{"5", "5", "5"}},
        {"neither keeps both",
         {"<Idle|MPos:1.000,2.000,3.000|WPos:9,9,9>", "<Run|FS:100,0>"},
         Texts{"1.000", "2.000", "3.000"},
         Texts{"9", "9", "9"},
         std::nullopt},
        // Noise on the line: a value that does not read keeps its axis's last one.
        {"a position that is no number keeps the axis's last",
         {"<Idle|MPos:1.000,2.000,3.000|WCO:0,0,0>", "<Run|MPos:1.500,2.500,-S.000|FS:0,0>"},
         Texts{"1.500", "2.500", "3.000"},
         Texts{"1.500", "2.500", "3.000"},
         Texts{"0", "0", "0"}},
        {"a position noise cut keeps the axis's last, not what was read of it",
         {"<Idle|MPos:1.000,2.000,-3.000|WCO:0,0,0>", "<Run|MPos:1.500,2.500,-0]950|FS:0,0>"},
         Texts{"1.500", "2.500", "-3.000"},
         Texts{"1.500", "2.500", "-3.000"},
         Texts{"0", "0", "0"}},
        {"an offset that is no number keeps its last",
         {"<Idle|WPos:1.000,2.000,3.000|WCO:0,1,0>", "<Idle|WPos:1.000,2.000,3.000|WCO:0,-,0>"},
         Texts{"1.000", "3.000", "3.000"},
         Texts{"1.000", "2.000", "3.000"},
         Texts{"0", "1", "0"}},
        {"a first position that does not read keeps the one a controller starts with",
         {"<Idle|MPos:1.000,-,3.000|WCO:0,0,0>"},
         Texts{"1.000", "0.000", "3.000"},
         Texts{"1.000", "0.000", "3.000"},
         Texts{"0", "0", "0"}},
        {"odd decimals count as none",
         {"<Idle|MPos:0,0,0|WCO:0,0,0>", "<Idle|MPos:1.5.5,2.,3.0-|WCO:0,0,0>"},
         Texts{"0", "2.", "0"},
         Texts{"0", "2", "0"},
         Texts{"0", "0", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineState state;
        for (auto line : c.lines) apply_reply_line(state, parse_grbl_line(line));
        // The comparison is of text, so "7.5" would not pass for "7.500".
        EXPECT_EQ(state.status.machine_position, c.machine);
        EXPECT_EQ(state.status.work_position, c.work);
        EXPECT_EQ(state.status.work_offset, c.offset);
    }
}

// Overrides are merged value by value: the unreadable middle one stays at 100 while the first
// still moves from 120 to 110.
TEST(MergeStatusReport, AnOverrideThatDoesNotReadKeepsItsLastValue) {
    auto state = after({"<Run|MPos:0,0,0|Ov:120,100,90>", "<Run|MPos:0,0,0|Ov:110,-,90>"});
    EXPECT_EQ(state.status.overrides, (std::vector<double>{110, 100, 90}));
}

TEST(MergeStatusReport, KeepsOrReplacesTheOtherFields) {
    // This report fills every field checked below, and each later step works on its own copy, so
    // no step sees another's changes.
    auto state = after({"<Run|MPos:0,0,0|Bf:15,128|Ln:7|FS:500,1000|Pn:XZ|Ov:100,100,100|A:S|T:2|SD:10,a.nc>"});
    EXPECT_EQ(state.status.state, "Run");
    EXPECT_EQ(state.status.rx_bytes, 128);

    // Buf alone replaces both buffer values; nothing keeps them.
    auto buf = state;
    apply_reply_line(buf, parse_grbl_line("<Run|Buf:3>"));
    EXPECT_EQ(buf.status.planner_blocks, 3);
    EXPECT_EQ(buf.status.rx_bytes, std::nullopt);
    auto none = state;
    // This report holds nothing but a state and its sub-state, so whatever is checked after it was
    // either kept or cleared by its absence.
    apply_reply_line(none, parse_grbl_line("<Hold:1>"));
    EXPECT_EQ(none.status.state, "Hold");
    EXPECT_EQ(none.status.sub_state, 1u);
    EXPECT_EQ(none.status.planner_blocks, 15);
    EXPECT_EQ(none.status.rx_bytes, 128);
    EXPECT_EQ(none.status.line_number, 7);
    EXPECT_EQ(none.status.feed_rate, 500);
    EXPECT_EQ(none.status.spindle_speed, 1000);
    EXPECT_EQ(none.status.pins, "");  // pins no longer reported are gone
    EXPECT_EQ(none.status.overrides, (std::vector<double>{100, 100, 100}));
    // Accessories survive here because the report has no Ov field either; their absence means
    // something only next to Ov, as the last copy shows.
    EXPECT_EQ(none.status.accessories, "S");
    EXPECT_EQ(none.status.tool, "2");
    EXPECT_EQ(none.status.sd_card, "10,a.nc");

    // Overrides without accessories: all accessories off.
    auto off = state;
    apply_reply_line(off, parse_grbl_line("<Run|Ov:100,100,100>"));
    EXPECT_EQ(off.status.accessories, "");

    // The homed flag of a report is not kept.
    auto homed = after({"<Idle|H:1>"});
    EXPECT_EQ(homed.status.homed, std::nullopt);
}

TEST(ApplyReplyLine, EachKindUpdatesItsField) {
    auto alarm = after({"ALARM:1"});
    EXPECT_EQ(alarm.status.state, "Alarm");
    // An alarm line changes the state text and leaves the positions at their defaults.
    EXPECT_EQ(alarm.status.machine_position, (Texts{"0.000", "0.000", "0.000"}));

    auto modal = after({"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"});
    // The eight words from G0 to M9 each fill a group; T, F and S are kept apart from the groups.
    EXPECT_EQ(modal.parser_state.groups.size(), 8u);
    EXPECT_EQ(modal.parser_state.tool, "0");
    // A parser state report replaces the previous one whole: the groups drop from eight to two,
    // and the tool is cleared because this line has no T word.
    apply_reply_line(modal, parse_grbl_line("[GC:G1 G54]"));
    ASSERT_EQ(modal.parser_state.groups.size(), 2u);
    EXPECT_EQ(modal.parser_state.groups[0].name, "motion");
    EXPECT_EQ(modal.parser_state.groups[1].name, "wcs");
    EXPECT_EQ(modal.parser_state.tool, std::nullopt);

    // The last value for a setting wins, and the description in parentheses is not stored with it.
    auto settings = after({"$110=500.000", "$110=800.000 (x max rate)", "$0=10"});
    EXPECT_EQ(settings.settings, (SettingsMap{{"$0", "10"}, {"$110", "800.000"}}));

    // The second G54 overwrites the first under the same key, leaving two entries, and TLO between
    // them is untouched.
    auto parameters = after({"[G54:1,2,3]", "[TLO:0.5]", "[G54:4,5,6]"});
    ASSERT_EQ(parameters.parameters.size(), 2u);
    EXPECT_EQ(parameters.parameters.at("G54"), ParameterValue(CoordinatesValue{{"4", "5", "6"}}));
    EXPECT_EQ(parameters.parameters.at("TLO"), ParameterValue(TextValue{"0.5"}));
    EXPECT_EQ(parameters.parameters.begin()->first, "G54");

    auto welcome = after({"Grbl 1.1h ['$' for help]"});
    EXPECT_EQ(welcome.firmware_version, "1.1h");

    MachineState untouched;
    // All of these go into one state, so a change made by a single one would show in the
    // comparisons with the defaults. The [VER:] line is among them: it leaves firmware_version
    // empty, unlike the welcome line above.
    for (auto line : {"ok", "error:9", "[MSG:Caution]", "[HLP:x]", "[VER:1.1h:]", "[OPT:V]", "[echo:G0]", "junk"})
        apply_reply_line(untouched, parse_grbl_line(line));
    EXPECT_EQ(untouched.status, default_status_report());
    EXPECT_EQ(untouched.parser_state, default_parser_state());
    EXPECT_TRUE(untouched.settings.empty());
    EXPECT_TRUE(untouched.parameters.empty());
    EXPECT_EQ(untouched.firmware_version, "");
}

// M3 and M4 both count as running, with or without an S word; M5 does not, nor does a report that
// has no spindle word at all.
TEST(SpindleRunning, ReadsTheSpindleGroup) {
    EXPECT_FALSE(spindle_running(default_parser_state()));
    EXPECT_TRUE(spindle_running(after({"[GC:G0 M4]"}).parser_state));
    EXPECT_TRUE(spindle_running(after({"[GC:G0 M3 S1000]"}).parser_state));
    EXPECT_FALSE(spindle_running(after({"[GC:G0 M5]"}).parser_state));
    EXPECT_FALSE(spindle_running(after({"[GC:G0 G54]"}).parser_state));
}

// Positions start as zeros with three decimals, while the offset and the planner blocks start
// empty, so "not reported yet" can be told from zero.
TEST(DefaultStatusReport, StartsAtZero) {
    auto report = default_status_report();
    EXPECT_EQ(report.state, "");
    EXPECT_EQ(report.machine_position, (Texts{"0.000", "0.000", "0.000"}));
    EXPECT_EQ(report.work_position, (Texts{"0.000", "0.000", "0.000"}));
    EXPECT_EQ(report.work_offset, std::nullopt);
    EXPECT_EQ(report.planner_blocks, std::nullopt);
}

}  // namespace
}  // namespace cnc::controller
