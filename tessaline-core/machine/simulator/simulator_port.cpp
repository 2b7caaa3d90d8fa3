/*
 * Puts the simulated machine behind a transport whose two halves share one SimulatorPort. No
 * thread runs here: the machine moves on only when a read or a write calls advance under the
 * port's lock, which feeds it the time since the last reading. A write passes its bytes to the
 * machine and wakes a waiting reader; a read takes what fits from reply_buffer, after a short wait
 * if it was empty.
 */
#include "machine/simulator/simulator_port.hpp"

#include "machine/simulator/realtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessaline::simulator {
namespace {

using cnc::controller::Transport;
using cnc::controller::TransportHalves;
using cnc::io::ByteReader;
using cnc::io::ByteWriter;
using cnc::io::IoErrorKind;
using cnc::io::IoResult;

// Holds no state, so one instance can serve every port.
class SteadyClock final : public SimulatorClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, std::chrono::milliseconds timeout,
              const std::function<bool()>& woken) override {
        // wait_for gives up the lock while it sleeps, which lets a writer reach the machine in the
        // meantime.
        signal.wait_for(lock, timeout, woken);
    }
};

// Runs the machine forward by the real time since the last reading.
void advance(SimulatorPort& port) {
    // The caller must hold the port's lock. last_reading moves on even during a hold, so the
    // machine does not jump ahead on release. At a speed factor of 10, half a real second becomes
    // 5 simulated seconds.
    const auto now = port.clock->now();
    const double elapsed = std::chrono::duration<double>(now - port.last_reading).count();
    port.last_reading = now;
    advance_clock(port.machine, elapsed * port.speed_factor);
}

// How long a reader with nothing to read waits: until the head motion is due
// to complete, so that its reply is not held back to the next 100 ms.
std::chrono::milliseconds read_wait(const SimulatorPort& port) {
    constexpr std::chrono::milliseconds kIdleWait{100};
    const auto& machine = port.machine;
    // With nothing queued, a hold or a speed factor of zero, no motion will complete, so there is
    // no due time to aim for.
    if (machine.motions.empty() || machine.hold || !(port.speed_factor > 0)) return kIdleWait;
    const double ms = std::ceil(remaining_time(machine, machine.motions.front()) / port.speed_factor * 1000.0);
    // std::clamp would pass a NaN through to the integer cast, which is undefined for it.
    // Otherwise 0.25 s left at a speed factor of 10 gives 25 ms.
    if (std::isnan(ms)) return kIdleWait;
    return std::chrono::milliseconds(static_cast<long long>(std::clamp(ms, 1.0, 100.0)));
}

// The number of bytes to hand over, never cutting a UTF-8 character in two
// unless the buffer cannot hold even one.
std::size_t cut_length(const std::string& bytes, std::size_t limit) {
    // Past this point bytes[limit] exists, so the loop below can look at the first byte left
    // behind. For "aé" (61 C3 A9) and a limit of 2, that byte is A9, inside a character, and the
    // cut moves back to 1.
    if (limit >= bytes.size()) return bytes.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    // Falling back to the limit keeps the count above 0, so a tiny buffer still makes progress.
    return cut > 0 ? cut : limit;
}

class SimulatorReader final : public ByteReader {
public:
    explicit SimulatorReader(std::shared_ptr<SimulatorPort> port) : port_(std::move(port)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override { return simulator_read(*port_, buffer); }

private:
    // Shared ownership keeps the port alive until both halves are gone, in whichever order they
    // go.
    std::shared_ptr<SimulatorPort> port_;
};

class SimulatorWriter final : public ByteWriter {
public:
    explicit SimulatorWriter(std::shared_ptr<SimulatorPort> port) : port_(std::move(port)) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        return simulator_write(*port_, bytes);
    }
    // Nothing to flush: simulator_write has handed over all bytes before it returns.
    IoResult<void> flush() override { return {}; }

private:
    std::shared_ptr<SimulatorPort> port_;
};

class SimulatorTransport final : public Transport {
public:
    explicit SimulatorTransport(std::shared_ptr<SimulatorPort> port) : port_(std::move(port)) {}
    IoResult<TransportHalves> split() && override {
        if (!port_) return cnc::io::io_error(IoErrorKind::InvalidInput, "the simulator port is already split");
        // Moving the pointer out leaves it null, which is how a second split is recognised.
        auto port = std::move(port_);
        TransportHalves halves;
        halves.reader = std::make_unique<SimulatorReader>(port);
        halves.writer = std::make_unique<SimulatorWriter>(port);
        return halves;
    }

private:
    std::shared_ptr<SimulatorPort> port_;
};

}  // namespace

std::shared_ptr<SimulatorClock> steady_simulator_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

SimulatedGrbl opening_machine() {
    SimulatedGrbl machine = new_simulated_grbl();
    machine.current = {-560, -380, -60};
    // Queued moves start from the planned position, so it has to match the new current one.
    machine.planned = machine.current;
    machine.coordinate_offsets[0] = {-560, -380, -70};
    machine.homed = true;
    machine.report_home_once = true;
    return machine;
}

std::vector<cnc::controller::ListedPort> list_simulator_port() {
    cnc::controller::ListedPort port;
    port.name = kSimulatorPortName;
    port.manufacturer = std::string(kSimulatorManufacturer);
    return {port};
}

IoResult<std::unique_ptr<Transport>> open_simulator_port(std::string_view name, double speed_factor,
                                                         std::shared_ptr<SimulatorClock> clock) {
    if (name != kSimulatorPortName) {
        return cnc::io::io_error(IoErrorKind::NotFound, fmt::format("no machine at {}, only the simulator", name));
    }
    auto port = std::make_shared<SimulatorPort>();
    port->machine = opening_machine();
    port->clock = clock ? std::move(clock) : steady_simulator_clock();
    // Read before the port is handed out; otherwise the first advance would count from the clock's
    // epoch.
    port->last_reading = port->clock->now();
    port->speed_factor = speed_factor;
    return std::make_unique<SimulatorTransport>(std::move(port));
}

IoResult<std::size_t> simulator_read(SimulatorPort& port, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return 0;
    std::unique_lock lock(port.lock);
    advance(port);
    if (port.machine.reply_buffer.empty()) {
        // Taken under the lock, so a write made while the reader sleeps is sure to change the
        // count.
        const auto writes = port.writes;
        port.clock->wait(lock, port.wake_up, read_wait(port), [&] { return port.writes != writes; });
        advance(port);
    }
    auto& replies = port.machine.reply_buffer;
    // Also reached early when a write woke the reader but produced no reply yet.
    if (replies.empty()) return cnc::io::io_error(IoErrorKind::TimedOut);
    const std::size_t count = cut_length(replies, buffer.size());
    std::memcpy(buffer.data(), replies.data(), count);
    replies.erase(0, count);
    return count;
}

IoResult<std::size_t> simulator_write(SimulatorPort& port, std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(port.lock);
        // Brings the machine up to the present first, so the bytes act on its state at the time
        // they arrive.
        advance(port);
        handle_realtime_bytes(port.machine, bytes);
        ++port.writes;
    }
    // Notified after the lock is released, so the woken reader need not wait for it.
    port.wake_up.notify_all();
    return bytes.size();
}

}  // namespace tessaline::simulator
