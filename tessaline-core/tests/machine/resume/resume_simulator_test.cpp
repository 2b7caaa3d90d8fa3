// Preambles of real plans, fed line by line through the controller library's
// feeder to the simulated GRBL 1.1h machine, which must take every line.

#include "machine/resume/resume_planning.hpp"
#include "tests/machine/simulator/sim_harness.hpp"

#include "tessaline/testing/temp_dir.hpp"

#include <cnc/controller/controller.hpp>
#include <cnc/gcode/gcode.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using simulator::testing::SimHarness;

struct SimulatorRun {
    std::vector<std::string> replies;  // every line the machine answered, in order
    std::optional<std::optional<std::string>> reply;  // the run's answer: none yet, or its error
};

// Plays the machine I/O thread for one feeder run: written bytes go to the
// simulator, its answers come back as acknowledgements, and simulated time
// moves on while the machine is busy with a motion or a dwell.
SimulatorRun feed_to_simulator(const std::vector<std::string>& lines) {
    cc::Controller controller = cc::new_machine_controller(cc::ToolChangePause{});
    controller.link_started(cc::Now{});
    SimHarness sim;
    SimulatorRun run;
    constexpr std::uint64_t kRunId = 7;
    cc::enqueue_run(controller, lines, cc::PendingReply::plain({true, kRunId}), {});
    for (int round = 0; round < 1000 && !run.reply; ++round) {
        std::string answers;
        for (const auto& block : controller.output) answers += sim.send(std::string(block.begin(), block.end()));
        controller.output.clear();
        if (answers.empty()) answers = sim.run(0.25);
        for (const std::string& text : SimHarness::lines(answers)) {
            run.replies.push_back(text);
            const cc::GrblLine line = cc::parse_grbl_line(text);
            cc::apply_reply_line(controller.machine, line);
            if (std::holds_alternative<cc::OkLine>(line)) cc::acknowledge_reply(controller, std::nullopt, 0);
            if (std::holds_alternative<cc::ErrorLine>(line)) cc::acknowledge_reply(controller, text, 0);
        }
        for (const auto& event : controller.events) {
            if (const auto* reply = std::get_if<cc::event::Reply>(&event); reply && reply->id == kRunId) {
                run.reply = reply->error;
            }
        }
        controller.events.clear();
    }
    return run;
}

struct SimulatorCase {
    const char* name;
    std::string program;
    std::uint64_t line;
    std::optional<double> machine_safe_z;
    double dwell;
};

void PrintTo(const SimulatorCase& c, std::ostream* out) { *out << c.name; }

class ResumeOnTheSimulator : public ::testing::TestWithParam<SimulatorCase> {};

TEST_P(ResumeOnTheSimulator, ThePreambleRunsWithoutAnError) {
    const SimulatorCase& c = GetParam();
    tessaline::testing::TempDir dir;
    ResumeQuery query;
    query.program = StoredProgram{dir / "program.gcode", std::string(64, 'a')};
    tessaline::testing::write_file(query.program.path, c.program);
    query.line = c.line;
    query.machine_safe_z = c.machine_safe_z;
    query.spindle_dwell = c.dwell;
    const ResumeOutcome plan = read_run_provenance(query);
    ASSERT_TRUE(plan);

    // The work zero sits inside the machine's travel, as a user sets it.
    std::vector<std::string> lines = {"G10 L2 P1 X-400 Y-300 Z-50", "G10 L2 P2 X-300 Y-200 Z-40"};
    lines.insert(lines.end(), plan->preamble.begin(), plan->preamble.end());
    const SimulatorRun run = feed_to_simulator(lines);
    ASSERT_TRUE(run.reply) << "the run did not end";
    EXPECT_EQ(*run.reply, std::nullopt);
    std::size_t oks = 0;
    for (const std::string& reply : run.replies) {
        EXPECT_FALSE(reply.starts_with("error") || reply.starts_with("ALARM")) << reply;
        if (reply == "ok") ++oks;
    }
    // Every line but the comment reaches the machine and is taken.
    const auto sent = std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return !cnc::gcode::strip_comments(line).empty(); });
    EXPECT_EQ(oks, static_cast<std::size_t>(sent));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ResumeOnTheSimulator,
    ::testing::Values(
        SimulatorCase{"Router", "G21 G90\nG0 Z5\nG0 X10 Y20\nM3 S12000\nG1 Z-1 F300\nG1 X20\n", 6, std::nullopt, 1.5},
        SimulatorCase{"InchesWithMachineSafeHeight",
                      "G20 G90 G55\nG0 Z0.2\nG0 X1 Y2\nM4 S8000\nM7 M8\nG1 Z-0.05 F12\nG91 G1 X0.5\nG1 X0.5\n", 8,
                      -2.0, 0.0},
        SimulatorCase{"InverseTime", "G21 G90\nG0 X5 Y5 Z3\nM3\nG93 G1 X6 F2\nG1 X7 F2\n", 5, std::nullopt, 0.0}),
    [](const ::testing::TestParamInfo<SimulatorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaline::machine
