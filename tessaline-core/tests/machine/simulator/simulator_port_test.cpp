/*
 * Tests the simulator behind the port interface a controller uses: opening it by name, splitting
 * it into a reader and a writer, and the timing of reads against the machine's motion. Bytes go in
 * through the writer, and a read returns waiting replies or waits until a write, a due motion or
 * its time-out ends the wait. Two replacement clocks take the chance out of this: one jumps over
 * waits on a single thread, the other tells when a second thread has begun to wait.
 */
#include "machine/simulator/simulator_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace tessaline::simulator {
namespace {

using cnc::io::ByteReader;
using cnc::io::ByteWriter;
using cnc::io::IoErrorKind;
using namespace std::chrono_literals;

// Time stands still until a reader waits; a wait that nothing cuts short
// moves the time on by its whole length at once.
class ManualClock final : public SimulatorClock {
public:
    TimePoint now() override { return now_; }
    void wait(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds timeout,
              const std::function<bool()>& woken) override {
        // Does not block or release the lock. With a single thread nothing could make the
        // condition true during the wait, so one look at it is enough.
        if (!woken()) now_ += timeout;
    }
    std::chrono::nanoseconds since(TimePoint start) const { return now_ - start; }

private:
    // The tests measure differences from a start they take themselves, so the value here does not
    // matter to them.
    TimePoint now_{std::chrono::hours(1)};
};

// Real time, but a wait lasts until a write wakes it (and tells the test when
// it has begun), so that a test never depends on how fast a thread runs.
class WriteWaitClock final : public SimulatorClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, std::chrono::milliseconds,
              const std::function<bool()>& woken) override {
        // A promise can be set once, and a second wait on the same clock would throw. The test
        // must therefore read the welcome first, which needs no wait, and then read just once
        // more.
        waiting.set_value();
        // The condition is also checked before sleeping, so a write that came earlier is not
        // missed. The requested time-out is ignored; the 30 s merely keep a lost wake-up from
        // hanging the test for good.
        signal.wait_for(lock, 30s, woken);
    }
    std::promise<void> waiting;
};

// The two halves of one opened simulator, with text in place of byte spans.
struct OpenSimulator {
    std::unique_ptr<ByteReader> reader;
    std::unique_ptr<ByteWriter> writer;

    static OpenSimulator open(double speed_factor, std::shared_ptr<SimulatorClock> clock) {
        auto transport = open_simulator_port("simulator", speed_factor, std::move(clock));
        EXPECT_TRUE(transport);
        // Splitting uses the transport up; from here on the two halves are what is left of the
        // machine's port.
        auto halves = cnc::controller::split(std::move(*transport));
        EXPECT_TRUE(halves);
        return {std::move(halves->reader), std::move(halves->writer)};
    }

    void write(std::string_view text) {
        auto written = writer->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, text.size());
    }
    // One read: its bytes, or empty on a time-out.
    std::string read(std::size_t size = 256) {
        std::string buffer(size, '\0');
        auto n = reader->read({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
        // A time-out is reported as an error, not as zero bytes. Any other kind of error fails the
        // test here.
        if (!n) {
            EXPECT_EQ(n.error().kind, IoErrorKind::TimedOut);
            return {};
        }
        // A successful read has at least one byte, so callers can take an empty string to mean a
        // time-out.
        EXPECT_GT(*n, 0u);
        buffer.resize(*n);
        return buffer;
    }
};

TEST(SimulatorPort, ListsOnlyTheSimulator) {
    auto ports = list_simulator_port();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, "simulator");
    EXPECT_EQ(ports[0].manufacturer, "Tessaline");
    EXPECT_FALSE(ports[0].bluetooth);
}

// The name must match exactly, including its case, and the message repeats the name that was asked
// for.
TEST(SimulatorPort, OnlyTheSimulatorOpens) {
    for (const char* name : {"Simulator", "COM3", "/dev/ttyUSB0", ""}) {
        auto transport = open_simulator_port(name, 1.0);
        ASSERT_FALSE(transport) << name;
        EXPECT_EQ(transport.error().kind, IoErrorKind::NotFound);
        EXPECT_EQ(transport.error().message, std::string("no machine at ") + name + ", only the simulator");
    }
}

TEST(SimulatorPort, WelcomeFirstThenATimeOutAfter100Ms) {
    auto clock = std::make_shared<ManualClock>();
    auto sim = OpenSimulator::open(1.0, clock);
    EXPECT_EQ(sim.read(), "\r\nGrbl 1.1h ['$' for help]\r\n");
    auto start = clock->now();
    EXPECT_EQ(sim.read(), "");
    // Exactly 100 ms on the manual clock: the idle read made its full wait and no more.
    EXPECT_EQ(clock->since(start), 100ms);
}

TEST(SimulatorPort, SmallBuffersTakeTheRepliesInPieces) {
    auto sim = OpenSimulator::open(1.0, std::make_shared<ManualClock>());
    std::string welcome;
    // The loop ends at the first time-out, when nothing is left. What does not fit into four bytes
    // must stay for the next read.
    for (std::string piece; !(piece = sim.read(4)).empty();) {
        EXPECT_LE(piece.size(), 4u);
        welcome += piece;
    }
    EXPECT_EQ(welcome, "\r\nGrbl 1.1h ['$' for help]\r\n");
}

TEST(SimulatorPort, EveryOpenIsANewMachine) {
    auto clock = std::make_shared<ManualClock>();
    auto first = OpenSimulator::open(1.0, clock);
    first.read();
    // Moves the first machine's G54 offset and uses up its one-time "Home" report. Either would
    // show in the second machine's report if the two shared state.
    first.write("G10 L2 P1 X1\n?");
    first.read();
    auto second = OpenSimulator::open(1.0, clock);
    EXPECT_EQ(second.read(), "\r\nGrbl 1.1h ['$' for help]\r\n");
    second.write("?");
    EXPECT_EQ(second.read(),
              "<Home|MPos:-560.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
}

TEST(SimulatorPort, TransportSplitsOnce) {
    auto transport = open_simulator_port("simulator", 1.0);
    ASSERT_TRUE(transport);
    auto& moved = **transport;
    ASSERT_TRUE(std::move(moved).split());
    // The halves are gone after the first split, so the second must fail instead of handing out
    // empty ones.
    auto again = std::move(moved).split();
    EXPECT_FALSE(again);
}

// A feed move of 10 mm at 600 mm/min, polled as a controller polls, reaches
// Idle after one second of simulated time.
TEST(SimulatorPort, FeedMoveReachesIdleAfterItsSimulatedTime) {
    struct Case {
        double speed_factor;
        std::chrono::milliseconds real_time;
    };
    // The move takes 1 s of simulated time, so the real time is 1000 ms divided by the factor. At
    // factor 4 the 250 ms fall between two 100 ms time-outs, which shows that the wait is cut
    // short when the motion is due.
    for (const Case c : {Case{1.0, 1000ms}, Case{10.0, 100ms}, Case{4.0, 250ms}}) {
        auto clock = std::make_shared<ManualClock>();
        auto sim = OpenSimulator::open(c.speed_factor, clock);
        sim.read();
        sim.write("G1 X10 F600\n");
        // Read before the start is taken; the "ok" is already there, so this costs no time on the
        // manual clock.
        EXPECT_EQ(sim.read(), "ok\r\n");
        const auto start = clock->now();
        std::string report;
        // The bound keeps a move that does not finish from looping forever; a hundred polls leave
        // room for ten times the longest case.
        for (int polls = 0; polls < 100; ++polls) {
            sim.write("?");
            report = sim.read();
            if (report.starts_with("<Idle|")) break;
            // This read lets the time pass. The end of the move sends no bytes, since its "ok"
            // came on acceptance, so it looks like a time-out.
            EXPECT_EQ(sim.read(), "");
        }
        EXPECT_THAT(report, ::testing::StartsWith("<Idle|MPos:-550.000,-380.000,-60.000|")) << c.speed_factor;
        const auto elapsed = clock->since(start);
        EXPECT_GE(elapsed, c.real_time) << c.speed_factor;
        // Waits are given in whole milliseconds, so the end may be noticed slightly late.
        EXPECT_LE(elapsed, c.real_time + 2ms) << c.speed_factor;
    }
}

// The reader's wait ends when the motion is due, so a dwell's "ok" comes at
// its time rather than at the next 100 ms boundary.
TEST(SimulatorPort, ReplyOfACompletedMotionComesAtItsTime) {
    auto clock = std::make_shared<ManualClock>();
    auto sim = OpenSimulator::open(1.0, clock);
    sim.read();
    sim.write("G4 P0.25\n");
    const auto start = clock->now();
    std::string reply;
    // The first two reads time out at 100 and 200 ms, and the third waits just the remaining 50
    // ms.
    while ((reply = sim.read()).empty()) {
    }
    EXPECT_EQ(reply, "ok\r\n");
    EXPECT_EQ(clock->since(start), 250ms);
}

// With a factor of zero, below zero or NaN the simulated time stands still, but lines and status
// requests are still answered.
TEST(SimulatorPort, NothingMovesWithoutPositiveSpeed) {
    for (double factor : {0.0, -1.0, std::nan("")}) {
        auto clock = std::make_shared<ManualClock>();
        auto sim = OpenSimulator::open(factor, clock);
        sim.read();
        sim.write("G1 X10 F600\n");
        sim.read();
        const auto start = clock->now();
        // The move is queued but has no due time. The wait must keep its full length; were it cut
        // to nothing, a polling reader would spin.
        EXPECT_EQ(sim.read(), "");
        EXPECT_EQ(clock->since(start), 100ms) << factor;  // no busy loop
        sim.write("?");
        EXPECT_THAT(sim.read(), ::testing::StartsWith("<Home|MPos:-560.000,")) << factor;
    }
}

TEST(SimulatorPort, WriteWakesAWaitingReaderAtOnce) {
    auto clock = std::make_shared<WriteWaitClock>();
    auto waiting = clock->waiting.get_future();
    auto sim = OpenSimulator::open(1.0, clock);
    sim.read();  // the welcome, without waiting
    std::string reply;
    // The thread writes the reply by reference, so the test may look at it only after the join.
    std::thread reader([&] { reply = sim.read(); });
    // Without this the write could come before the reader waits, and the test would pass without a
    // wake-up having taken place.
    waiting.wait();
    sim.write("?");
    reader.join();
    EXPECT_THAT(reply, ::testing::StartsWith("<Home|MPos:-560.000,-380.000,-60.000|"));
}

TEST(SimulatorPort, SteadyClockReadTimesOut) {
    auto sim = OpenSimulator::open(1.0, steady_simulator_clock());
    sim.read();
    EXPECT_EQ(sim.read(), "");
    sim.write("$I\n");
    // The whole answer is ready when the write returns, so a single read gets all three lines.
    EXPECT_EQ(sim.read(), "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n");
}

}  // namespace
}  // namespace tessaline::simulator
