#pragma once
// The port "simulator": a fresh simulated GRBL machine behind the controller
// library's Transport, read and written by the port reader and machine I/O
// threads exactly as a serial port is. The port turns real time into simulated
// time (times its speed factor) at every read and write.

#include "machine/simulator/simulated_grbl.hpp"

#include <cnc/controller/serial.hpp>
#include <cnc/controller/transport.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace tessaline::simulator {

inline constexpr std::string_view kSimulatorPortName = "simulator";
inline constexpr std::string_view kSimulatorManufacturer = "Tessaline";

// Where the port takes the time from and how it waits for it. The steady
// clock is the real one; tests pass their own to make timing deterministic.
class SimulatorClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~SimulatorClock() = default;
    virtual TimePoint now() = 0;
    // Called with `lock` held; waits on `signal` until `woken()` holds or the
    // timeout has passed, and returns with `lock` held again.
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                      std::chrono::milliseconds timeout, const std::function<bool()>& woken) = 0;
};

std::shared_ptr<SimulatorClock> steady_simulator_clock();

// Shared by the reader and the writer of one opened simulator.
struct SimulatorPort {
    std::mutex lock;  // guards machine, last_reading and writes
    SimulatedGrbl machine;
    SimulatorClock::TimePoint last_reading;
    double speed_factor = 1.0;  // simulated seconds per real second
    std::condition_variable wake_up;
    std::uint64_t writes = 0;  // lets a waiting reader tell a write from a spurious wake-up
    std::shared_ptr<SimulatorClock> clock;
};

// The machine as the port opens it: idle, homed, 10 mm above the probe
// surface at work position 0, 0, 10 in G54, its welcome text waiting.
SimulatedGrbl opening_machine();

// The one port there is: "simulator", made by "Tessaline".
std::vector<cnc::controller::ListedPort> list_simulator_port();

// Fails with NotFound for any name but "simulator". Every open is a new machine.
cnc::io::IoResult<std::unique_ptr<cnc::controller::Transport>> open_simulator_port(
    std::string_view name, double speed_factor, std::shared_ptr<SimulatorClock> clock = steady_simulator_clock());

// A count above 0, or TimedOut when no reply came within about 100 ms (less
// when a motion is due to complete sooner).
cnc::io::IoResult<std::size_t> simulator_read(SimulatorPort& port, std::span<std::uint8_t> buffer);
// Always takes every byte.
cnc::io::IoResult<std::size_t> simulator_write(SimulatorPort& port, std::span<const std::uint8_t> bytes);

}  // namespace tessaline::simulator
