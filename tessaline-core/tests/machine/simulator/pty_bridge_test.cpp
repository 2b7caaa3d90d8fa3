// The test-only bridge that serves the simulator on a pseudo-terminal, driven
// through the controller library's serial transport as a real machine is.

#include <cnc/controller/serial.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using cnc::io::IoErrorKind;

// The bridge as a child process; closing its input ends it.
class Bridge {
public:
    // Starts the bridge with two pipes, one to keep its input open and one to read its output, and
    // returns once the first output line is complete or cannot be read. A bridge that fails to
    // start leaves the path empty or cut short, which the test catches by its prefix.
    explicit Bridge(const char* speed_factor) {
        int input[2];
        int output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) std::abort();
        const std::string program = TESSALINE_BINARY_DIR "/testing/tessaline-simulator-pty";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::close(input[0]);
            ::close(input[1]);
            ::close(output[0]);
            ::close(output[1]);
            ::execl(program.c_str(), program.c_str(), "--speed-factor", speed_factor, nullptr);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        // The parent keeps one end of each pipe. It closed its copies of the child's ends so that
        // closing `input_` gives the child an end of input, and a dead child gives an end of
        // output here.
        input_ = input[1];
        output_ = output[0];
        // The first line is the terminal's path.
        char c = 0;
        // The limit of 10 seconds applies to each byte, not to the whole line, so a silent bridge
        // cannot block the test for good.
        pollfd ready{output_, POLLIN, 0};
        while (::poll(&ready, 1, 10000) == 1 && ::read(output_, &c, 1) == 1 && c != '\n') path_ += c;
    }
    // The input must be closed before the wait. The child runs until its input ends, so waiting
    // first would hang.
    ~Bridge() {
        ::close(input_);
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& path() const { return path_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string path_;
};

struct SerialMachine {
    // Stays empty when opening or splitting the transport fails. Test that `reader` is set before
    // calling `write` or `read_until`.
    cnc::controller::TransportHalves halves;

    // Uses EXPECT with plain returns, because a fatal ASSERT cannot be used in a constructor. A
    // failure is recorded but does not stop the test by itself.
    explicit SerialMachine(const std::string& path) {
        cnc::controller::SerialOptions options;
        options.path = path;
        auto transport = cnc::controller::open_serial_transport(options);
        EXPECT_TRUE(transport) << (transport ? "" : transport.error().message);
        if (!transport) return;
        auto split = cnc::controller::split(std::move(*transport));
        EXPECT_TRUE(split);
        if (split) halves = std::move(*split);
    }
    // A failed ASSERT leaves this function only; the test that called it goes on.
    void write(std::string_view text) {
        ASSERT_TRUE(halves.writer->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    }
    // Reads until the text ends with `ending`, for at most five seconds.
    std::string read_until(std::string_view ending) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!got.ends_with(ending) && std::chrono::steady_clock::now() < deadline) {
            std::uint8_t buffer[256];
            auto n = halves.reader->read(buffer);
            // A timeout means nothing has arrived yet, and the loop tries again until the
            // deadline. Another kind of error is recorded as a failure but does not end the loop
            // either.
            if (!n) {
                EXPECT_EQ(n.error().kind, IoErrorKind::TimedOut);
                continue;
            }
            got.append(reinterpret_cast<const char*>(buffer), *n);
        }
        // On a timeout this is the partial text, so the caller's comparison fails and shows what
        // did arrive.
        return got;
    }
};

TEST(SimulatorPtyBridge, ServesTheSimulatorLikeASerialMachine) {
    Bridge bridge("10");
    ASSERT_THAT(bridge.path(), ::testing::StartsWith("/dev/pts/"));
    SerialMachine machine(bridge.path());
    ASSERT_TRUE(machine.halves.reader);
    // The greeting has to be read first, or it would stand in front of the next answer.
    EXPECT_EQ(machine.read_until("help]\r\n"), "\r\nGrbl 1.1h ['$' for help]\r\n");
    machine.write("?");
    EXPECT_THAT(machine.read_until(">\r\n"), ::testing::StartsWith("<Home|MPos:-560.000,-380.000,-60.000|"));
    machine.write("$I\nG1 X10 F600\nG4 P0\n");
    // The third "ok" belongs to "G4 P0", which is answered after the queued move has ended. The
    // status request that follows can thus expect Idle at X -560 + 10 = -550.
    EXPECT_EQ(machine.read_until("ok\r\nok\r\nok\r\n"), "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\nok\r\nok\r\n");
    machine.write("?");
    EXPECT_THAT(machine.read_until(">\r\n"), ::testing::StartsWith("<Idle|MPos:-550.000,-380.000,-60.000|"));
}

}  // namespace
