// The grid program fed by the controller library to the simulated machine:
// every probe touches the simulated work surface, which lies at work z 0.

#include "machine/autolevel/autolevel.hpp"
#include "machine/autolevel/probe_report.hpp"
#include "machine/simulator/realtime.hpp"
#include "machine/simulator/simulated_grbl.hpp"
#include "machine/simulator/simulator_port.hpp"

#include "../config/config_fixture.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/controller.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::machine {
namespace {

namespace controller = cnc::controller;
using testing::parse_json;

// Plays the machine I/O side: moves the controller's output into the
// simulated machine, and its replies back through the controller, handing
// each probe report to the auto-levelling.
class SimulatedProbing : public testing::ConfigFixture {
protected:
    void SetUp() override {
        make_store();
        autolevel_.store = shared_store();
        c_.link_started(cnc::controller::Now{});
        exchange();  // the welcome
    }

    void write(std::string_view bytes) {
        simulator::handle_realtime_bytes(sim_, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

    // One round of traffic: queued lines go to the machine, then a status query, and then the
    // replies are handled line by line. Lines released by an acknowledgement in this round leave
    // with the next one.
    void exchange() {
        controller::feeder_pump(c_);
        for (auto& block : c_.output) write({reinterpret_cast<const char*>(block.data()), block.size()});
        c_.output.clear();
        // The question mark is Grbl's realtime status query. Its answer refreshes the positions
        // from which the work offset of a probe report is worked out.
        write("?");
        std::string replies = std::move(sim_.reply_buffer);
        // A moved-from string has unspecified contents, so it is cleared before the simulator
        // appends to it again.
        sim_.reply_buffer.clear();
        for (std::size_t end; (end = replies.find("\r\n")) != std::string::npos; replies.erase(0, end + 2)) {
            receive(replies.substr(0, end));
        }
    }

    void receive(const std::string& text) {
        if (text.empty()) return;
        const controller::GrblLine line = controller::parse_grbl_line(text);
        // The machine state is updated before the line is acted on, because the probe handling
        // below reads positions and units from it.
        controller::apply_reply_line(c_.machine, line);
        if (std::holds_alternative<controller::OkLine>(line)) {
            controller::acknowledge_reply(c_, std::nullopt, 0);
        } else if (std::holds_alternative<controller::ErrorLine>(line)) {
            // An error answers a sent line just as an ok does, so it is acknowledged too; the text
            // is kept for the check at the end of the test.
            errors_.push_back(text);
            controller::acknowledge_reply(c_, text, 0);
        } else if (std::holds_alternative<controller::WelcomeLine>(line)) {
            controller::on_greeting(c_, 0);
        } else if (std::holds_alternative<controller::StatusLine>(line)) {
            controller::on_controller_ready(c_);
        } else if (const auto* parameters = std::get_if<controller::ParametersLine>(&line)) {
            // Parameter lines carry other values as well; only a probe result is passed on.
            if (const auto* probe = std::get_if<controller::ProbeValue>(&parameters->value)) {
                const ProbeReport report{probe->values, probe->success};
                for (auto& event : autolevel_on_probe_report(autolevel_, report, c_.machine)) {
                    events_.push_back(std::move(event));
                }
            }
        }
    }

    controller::Controller c_ = controller::new_machine_controller(controller::ToolChangePause{});
    simulator::SimulatedGrbl sim_ = simulator::opening_machine();
    Autolevel autolevel_;
    std::vector<AutolevelEvent> events_;
    std::vector<std::string> errors_;
};

TEST_F(SimulatedProbing, TheGridProgramReachesTheSurfaceAtEveryPoint) {
    // The end depth is given as text on purpose of the case: numeric texts are accepted beside
    // numbers.
    auto lines = autolevel_start(autolevel_,
                                 parse_json(R"({"clearanceZ":5,"startZ":1,"endZ":"-2","feedrate":200,
                                               "startX":0,"endX":10,"stepX":5,"startY":0,"endY":5,"stepY":5})"),
                                 c_.machine);
    ASSERT_TRUE(lines);
    // X takes 0, 5 and 10 and y takes 0 and 5, which makes 3 * 2 = 6 points of seven lines each.
    ASSERT_EQ(lines->size(), 6u * 7u);
    controller::enqueue_run(c_, std::move(*lines), controller::PendingReply::none(), {});

    // The limit turns a stuck program into a failed check instead of an endless loop. Simulated
    // time moves only by the 0.05 added each round, so no real waiting is needed.
    for (int step = 0; step < 20000 && autolevel_.state.probed_positions.size() < 6; ++step) {
        exchange();
        simulator::advance_clock(sim_, 0.05);
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    ASSERT_EQ(autolevel_.state.probed_positions.size(), 6u);
    // X runs fastest: a whole row is probed before y advances.
    const std::vector<Point2> grid = {{0, 0}, {5, 0}, {10, 0}, {0, 5}, {5, 5}, {10, 5}};
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const Point3& p = autolevel_.state.probed_positions[i];
        // X and y are copied from the plan and must match exactly, while z is calculated from
        // simulated positions and gets a small tolerance.
        EXPECT_EQ(p.x, grid[i].x) << i;
        EXPECT_EQ(p.y, grid[i].y) << i;
        EXPECT_NEAR(p.z, 0.0, 1e-9) << i;
    }
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), AutolevelEvent::complete());
    EXPECT_EQ(saved_config().surface_map, autolevel_.state);
}

}  // namespace
}  // namespace tessaline::machine
