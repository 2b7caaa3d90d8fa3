// "controller:state" and "controller:settings" documents: which members are
// there, how numbers and texts are written, and their order.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "cnc/controller/machine_state.hpp"
#include "native/json/controller_json.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::native {
namespace {

using cnc::controller::ParserState;
using cnc::controller::StatusReport;

// The starting point of each row: a state and two positions, with the optional members unset.
// Positions are texts, so "0.000" keeps its decimals in the JSON.
StatusReport bare_report() {
    StatusReport report;
    report.state = "Idle";
    report.machine_position = {{"0.000", "0.000", "0.000"}};
    report.work_position = {{"1.000", "2.000", "3.000"}};
    return report;
}

// Writes the status part alone, so the rows need not repeat the parser state, which is fixed here.
std::string status_text(const StatusReport& report) {
    const json::Value doc = controller_state_json(report, cnc::controller::default_parser_state());
    return json::write_value(*doc.find("status"));
}

// The counterpart of status_text: the report is fixed and the parser state varies.
std::string parser_text(const ParserState& parser) {
    const json::Value doc = controller_state_json(bare_report(), parser);
    return json::write_value(*doc.find("parserstate"));
}

TEST(ControllerStateJson, StatusMembersAsTheReportHoldsThem) {
    struct Row {
        const char* name;
        // Applied to a fresh bare report for each row, so no row sees the changes of another.
        std::function<void(StatusReport&)> change;
        const char* json;
    };
    const Row rows[] = {
        {"nothing optional", [](StatusReport&) {},
         R"({"activeState":"Idle","mpos":{"x":"0.000","y":"0.000","z":"0.000"},"ov":[],"pinState":"","subState":0,)"
         R"("wpos":{"x":"1.000","y":"2.000","z":"3.000"}})"},
        {"everything",
         [](StatusReport& r) {
             r.state = "Hold";
             r.sub_state = 1;
             // An optional member appears once it is set: the offset becomes "wco", and the two
             // buffer counts share one "buf" object, which exists if either is known.
             r.work_offset = {{"-1.000", "-2.000", "-3.000"}};
             // Held as a double but written as 15, without a decimal part.
             r.planner_blocks = 15.0;
             r.rx_bytes = 128.0;
             r.line_number = 42.0;
             r.feed_rate = 1500.0;
             r.spindle_speed = 0.5;
             r.pins = "XP";
             r.overrides = {{100.0, 100.0, 100.0}};
             r.accessories = "SF";
             r.tool = "2";
             // Has no counterpart in the expected JSON: the homed flag is not part of this
             // document.
             r.homed = true;
         },
         R"({"accessoryState":"SF","activeState":"Hold","buf":{"planner":15,"rx":128},"feedrate":1500,"ln":42,)"
         R"("mpos":{"x":"0.000","y":"0.000","z":"0.000"},"ov":[100,100,100],"pinState":"XP","spindle":0.5,)"
         R"("subState":1,"wco":{"x":"-1.000","y":"-2.000","z":"-3.000"},"wpos":{"x":"1.000","y":"2.000","z":"3.000"}})"},
        {"only the receive buffer", [](StatusReport& r) { r.rx_bytes = 127.0; },
         R"({"activeState":"Idle","buf":{"rx":127},"mpos":{"x":"0.000","y":"0.000","z":"0.000"},"ov":[],"pinState":"",)"
         R"("subState":0,"wpos":{"x":"1.000","y":"2.000","z":"3.000"}})"},
        {"a spindle speed that is not finite",
         [](StatusReport& r) {
             // A number that JSON cannot hold becomes null, but its member stays, so a reader can
             // tell it from a speed that was not reported.
             r.spindle_speed = std::numeric_limits<double>::infinity();
             // Each override is judged by itself: NaN turns to null and 120.5 beside it is kept.
             r.overrides = {{std::numeric_limits<double>::quiet_NaN(), 120.5}};
         },
         R"({"activeState":"Idle","mpos":{"x":"0.000","y":"0.000","z":"0.000"},"ov":[null,120.5],"pinState":"",)"
         R"("spindle":null,"subState":0,"wpos":{"x":"1.000","y":"2.000","z":"3.000"}})"},
        {"four and seven axes",
         [](StatusReport& r) {
             // Axis letters go by place: x, y, z, a, b, c. The fourth value becomes "a", though
             // the members are then written in alphabetical order.
             r.machine_position = {{"1", "2", "3", "4"}};
             // The seventh value has no letter and is left out.
             r.work_position = {{"1", "2", "3", "4", "5", "6", "7"}};
         },
         R"({"activeState":"Idle","mpos":{"a":"4","x":"1","y":"2","z":"3"},"ov":[],"pinState":"","subState":0,)"
         R"("wpos":{"a":"4","b":"5","c":"6","x":"1","y":"2","z":"3"}})"},
        {"an empty accessory state and no positions",
         [](StatusReport& r) {
             r.state.clear();
             // Missing positions still give "mpos" and "wpos", as empty objects, unlike the
             // optional members, which vanish when unset.
             r.machine_position.reset();
             r.work_position.reset();
             // Set but empty is not the same as unset: accessoryState is written here and absent
             // in the first row.
             r.accessories = "";
             // An empty list gives the same "ov":[] as overrides that were not reported.
             r.overrides = std::vector<double>{};
         },
         R"({"accessoryState":"","activeState":"","mpos":{},"ov":[],"pinState":"","subState":0,"wpos":{}})"},
    };
    for (const Row& row : rows) {
        StatusReport report = bare_report();
        row.change(report);
        EXPECT_EQ(status_text(report), row.json) << row.name;
    }
}

TEST(ControllerStateJson, ParserStateWordsAndTexts) {
    EXPECT_EQ(parser_text(cnc::controller::default_parser_state()),
              R"({"feedrate":"","modal":{"coolant":"M9","distance":"G90","feedrate":"G94","motion":"G0","plane":"G17",)"
              R"("program":"M0","spindle":"M5","units":"G21","wcs":"G54"},"spindle":"","tool":""})");

    ParserState parser;
    // A group with exactly one word is written as a text, and any other count as an array: two
    // coolant words give ["M7","M8"], one motion word gives "G1", and none gives []. Readers must
    // expect both forms.
    parser.groups = {{"coolant", {"M7", "M8"}}, {"motion", {"G1"}}, {"spindle", {}}};
    parser.feed = "1500";
    // Copied as text, with its trailing point; turning it into a number would lose that.
    parser.spindle = "12000.";
    parser.tool = "3";
    EXPECT_EQ(parser_text(parser),
              R"({"feedrate":"1500","modal":{"coolant":["M7","M8"],"motion":"G1","spindle":[]},"spindle":"12000.",)"
              R"("tool":"3"})");

    EXPECT_EQ(parser_text(ParserState{}), R"({"feedrate":"","modal":{},"spindle":"","tool":""})");
}

TEST(ControllerStateJson, HoldsStatusAndParserStateOnly) {
    const json::Value doc = controller_state_json(bare_report(), ParserState{});
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.as_object().size(), 2u);
    // The 15 characters are the opening brace, the quoted name and the colon, which shows that
    // parserstate comes first.
    EXPECT_EQ(json::write_value(doc).substr(0, 15), R"({"parserstate":)");
}

// The type held by a parameter decides its form: coordinates become an object by axis letter, a
// text stays a text, and a probe result is an object of axes with an added "result".
TEST(ControllerSettingsJson, VersionSettingsAndEachParameterByItsForm) {
    cnc::controller::MachineState machine;
    machine.firmware_version = "1.1h";
    // Names are ordered as texts, not by number, so "$110" comes before "$13".
    machine.settings = {{"$0", "10"}, {"$110", "500.000"}, {"$13", "0"}};
    machine.parameters.emplace("G54", cnc::controller::CoordinatesValue{{"0.000", "-10.500", "0.000"}});
    machine.parameters.emplace("TLO", cnc::controller::TextValue{"0.000"});
    // The success flag is written as the number 1 or 0, not as true or false.
    machine.parameters.emplace("PRB", cnc::controller::ProbeValue{{"1.000", "2.000", "-3.250"}, true});
    // Added last but written second: the order of parameters follows their names, not the order in
    // which they arrived. The fourth coordinate becomes "a".
    machine.parameters.emplace("G92", cnc::controller::CoordinatesValue{{"0", "0", "0", "0"}});
    EXPECT_EQ(json::write_value(controller_settings_json(machine)),
              R"({"parameters":{"G54":{"x":"0.000","y":"-10.500","z":"0.000"},)"
              R"("G92":{"a":"0","x":"0","y":"0","z":"0"},)"
              R"("PRB":{"result":1,"x":"1.000","y":"2.000","z":"-3.250"},"TLO":"0.000"},)"
              R"("settings":{"$0":"10","$110":"500.000","$13":"0"},"version":"1.1h"})");

    // Clears the settings and version as well, to show that both members are still written when
    // there is nothing in them.
    machine = {};
    machine.parameters.emplace("PRB", cnc::controller::ProbeValue{{"0.000", "0.000", "0.000"}, false});
    EXPECT_EQ(json::write_value(controller_settings_json(machine)),
              R"({"parameters":{"PRB":{"result":0,"x":"0.000","y":"0.000","z":"0.000"}},"settings":{},"version":""})");
}

}  // namespace
}  // namespace tessaline::native
