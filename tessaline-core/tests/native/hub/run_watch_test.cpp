// The watch over a running program: a progress line at its interval, and a
// controller that answers no line while it reports Run without moving told
// once to the log and the port's apps after the stall time, and once more
// when it answers or moves again; a hold, a pause or a moving machine is no
// stall. The names a run goes by in the log.

#include "native/hub/run_watch.hpp"

#include "native/hub/hub.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include "tests/job/store_testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

using testing::HubHarness;
namespace ev = cc::event;

// Starts each test with a program running at X 1.000 and three lines answered. Tests then change
// the snapshot with report(), move the clock with after(), and read what the app s1 was told or
// what was logged.
class RunWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In milliseconds: a progress line each minute, and a stall after 10 s.
        h.hub.run_watch.timings = RunWatchTimings{60'000, 10'000};
        h.connect("s1");
        h.open_port();
        h.hub.recipients = {"s1"};
        h.hub.loaded_program = LoadedProgram{"part.gcode", json::Value(), h.store_program()};
        // The snapshot has to be in place before the run begins and is first watched, because
        // later wakes are compared with this position and line count.
        report("Run", "1.000", 3);
        hub_fan_out_controller_event(h.hub, ev::WorkflowChanged{cc::WorkflowState::Running});
        watch_run(h.hub);
        // Clears what connecting, opening the port and starting the run sent to s1, so that
        // told_types() sees just what a test causes.
        h.forget_deliveries();
    }

    // The controller's last report: its state, X, and the lines answered.
    void report(std::string state, std::string x, std::uint64_t received) {
        h.set_snapshot([&](machine::ControllerSnapshot& s) {
            // Every state but "Hold" keeps the workflow at Running, "Idle" included, so the idle
            // case below tests the reported state and not the workflow.
            s.workflow = state == "Hold" ? cc::WorkflowState::Paused : cc::WorkflowState::Running;
            s.status.state = state;
            s.status.machine_position = std::vector<std::string>{x, "0.000", "0.000"};
            s.sender.total = 40;
            s.sender.sent = 20;
            s.sender.received = received;
            s.resume_line = received + 1;
        });
    }
    // The clock moves on by `ms` and the service wakes.
    void after(std::int64_t ms) {
        h.now += ms;
        watch_run(h.hub);
    }
    // Both the stall and its end arrive as "controller:error" and differ in their type member, so
    // the types in order tell the whole story. Other events are passed over.
    std::vector<std::string> told_types() {
        std::vector<std::string> types;
        for (const auto& event : h.delivered("s1")) {
            if (event.event == "controller:error") types.push_back(event.args.at(0).find("type")->as_string());
        }
        return types;
    }

    HubHarness h;
};

TEST_F(RunWatchTest, AControllerThatAnswersNothingAndStandsInRunIsToldOnceAfterTheStallTime) {
    tessaline::testing::LogCapture log("tessaline_core::native::hub::jobs");
    // One millisecond short of the stall time, to fix the limit exactly: the next millisecond
    // brings the message.
    after(9'999);
    EXPECT_TRUE(told_types().empty());
    after(1);
    EXPECT_EQ(told_types(), (std::vector<std::string>{"notAnswering"}));
    after(5'000);
    EXPECT_EQ(told_types(), (std::vector<std::string>{"notAnswering"}));  // once, not at every wake
    const auto& told = h.delivered("s1").back();
    // There is no error number from the controller behind this message, so code is present but
    // null.
    EXPECT_EQ(told.args.at(0).find("code")->is_null(), true);
    EXPECT_EQ(told.args.at(0).find("message")->as_string(),
              "The controller has answered no line for 10 s and reports Run without moving (line 4). "
              "Look at the machine: stop the job if it does not go on.");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(),
              "WARN part.gcode: the controller has answered no line for 10 s and reports Run without moving, at line 4");

    // X moves by 0.010 while the answered lines stay at 3: movement alone ends the stall, and the
    // text says "moves", not "answers".
    report("Run", "1.010", 3);
    after(250);
    EXPECT_EQ(told_types(), (std::vector<std::string>{"notAnswering", "answering"}));
    EXPECT_EQ(log.lines().back(), "WARN part.gcode: the controller moves again at line 4");
    EXPECT_EQ(h.delivered("s1").back().args.at(0).find("message")->as_string(),
              "The controller moves again: the program goes on at line 4.");
}

TEST_F(RunWatchTest, AnAnswerAfterTheStallIsToldAsSuch) {
    tessaline::testing::LogCapture log("tessaline_core::native::hub::jobs");
    after(10'000);
    report("Run", "1.000", 4);
    after(250);
    EXPECT_EQ(told_types(), (std::vector<std::string>{"notAnswering", "answering"}));
    EXPECT_EQ(log.lines().back(), "WARN part.gcode: the controller answers again at line 5");
}

struct QuietCase {
    // Used as the suffix of the test's name, so it must be unique and hold no spaces or
    // punctuation.
    std::string name;
    std::string state;
    bool moving;
    bool answering;
};

class NoStall : public RunWatchTest, public ::testing::WithParamInterface<QuietCase> {};

// Each of these stands for a while without the controller being at fault.
TEST_P(NoStall, IsTold) {
    const auto& c = GetParam();
    // 80 wakes of 250 ms make 20 s, twice the stall time, so a wrongly counted stall would show.
    for (int step = 1; step <= 80; ++step) {
        // A moving machine gets a new X at each step. Step 1 repeats the 1.000 of the set-up, so
        // the first change comes at step 2, well within the stall time.
        report(c.state, c.moving ? std::to_string(step) + ".000" : std::string("1.000"),
               c.answering ? 3 + static_cast<std::uint64_t>(step) : 3);
        after(250);
    }
    EXPECT_TRUE(told_types().empty());
}

// The first two rows show that either movement or answers is enough to prevent a stall. The last
// two have neither, and depend on the state not being "Run".
INSTANTIATE_TEST_SUITE_P(Cases, NoStall,
                         ::testing::Values(QuietCase{"AMachineThatMoves", "Run", true, false},
                                           QuietCase{"AMachineThatAnswers", "Run", false, true},
                                           QuietCase{"AHeldMachine", "Hold", false, false},
                                           QuietCase{"AnIdleReport", "Idle", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunWatchTest, TheRunsProgressIsLoggedAtItsInterval) {
    tessaline::testing::LogCapture log("tessaline_core::native::hub::jobs");
    // The snapshot does not change for two minutes below. With the usual 10 s a stall warning
    // would join the log and upset the line counts.
    h.hub.run_watch.timings.stall_ms = 1'000'000;
    report("Run", "2.000", 10);
    after(59'999);
    EXPECT_TRUE(log.lines().empty());
    after(1);
    ASSERT_EQ(log.lines().size(), 1u);
    // 10 lines received of 40 gives 25 %, and the line named is again the next one, 11.
    EXPECT_EQ(log.lines()[0], "INFO part.gcode: line 11 of 40, 25 % done, 1 min 0 s running");
    after(60'000);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(RunWatchTest, NothingIsWatchedWithoutARun) {
    hub_fan_out_controller_event(h.hub, ev::ProgramStopped{});
    // The stop must have ended the run, or the silence checked below would prove nothing about
    // watching without one.
    ASSERT_FALSE(h.hub.run.has_value());
    h.forget_deliveries();
    // Longer than both the stall time and the progress interval.
    after(100'000);
    EXPECT_TRUE(told_types().empty());
}

// The names are added from the weakest to the strongest on one run, so each step shows that the
// new one wins: the program's name is used although the job's id is still set.
TEST(RunLogName, IsTheProgramsNameElseTheJobsIdElseUnnamed) {
    HubHarness h;
    const auto program = h.store_program();
    auto run = new_active_run(RunFacts{.program = program});
    EXPECT_EQ(run_log_name(run), "(unnamed)");
    run.job = history::FinishedJob{history::RanJob{}, program};
    run.job->job.id = "5d0c3e1a";
    EXPECT_EQ(run_log_name(run), "5d0c3e1a");
    run.program_name = "part.gcode";
    EXPECT_EQ(run_log_name(run), "part.gcode");
    EXPECT_EQ(logged_name(""), "(unnamed)");
    EXPECT_EQ(logged_name("bracket"), "bracket");
}

}  // namespace
}  // namespace tessaline::hub
