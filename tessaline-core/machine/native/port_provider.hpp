#pragma once
// The ports a machine is reached on: one provider, registered at start-up,
// lists them and opens one into a Transport. The serial provider lists the
// computer's serial ports and opens a serial port, or a TCP connection for a
// name that begins "tcp://"; the simulator's offers the one port "simulator".
// Both operations block and run on the blocking pool.

#include "machine/config/connection.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/simulator/simulator_port.hpp"

#include <cnc/controller/serial.hpp>
#include <cnc/controller/transport.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tessaline::machine {

// One entry of a port provider's list.
using PortEntry = cnc::controller::ListedPort;

using PortList = cnc::io::IoResult<std::vector<PortEntry>>;
using OpenedPort = cnc::io::IoResult<std::unique_ptr<cnc::controller::Transport>>;
using PortLister = std::function<PortList()>;
using PortOpener = std::function<OpenedPort(std::string_view name, const PortOpenOptions& options)>;

// Shared so that each blocking job gets its own reference; both may be
// called from any thread, concurrently.
struct PortProvider {
    std::shared_ptr<const PortLister> list;
    std::shared_ptr<const PortOpener> open;
};

inline constexpr std::chrono::milliseconds kTcpConnectTimeout{3000};

// "tcp://" followed by something (case-sensitive): a networked controller.
bool is_network_name(std::string_view name);

// The serial options for a port name: baudrate and rtscts as given, DTR and
// RTS only from boolean "dtr" and "rts" members of an object `pin`.
cnc::controller::SerialOptions serial_options_for(std::string_view name, const PortOpenOptions& options);

// Opens a serial port with serial_options_for.
OpenedPort open_serial_port(std::string_view name, const PortOpenOptions& options);

// A network name connects over TCP (3 s per address); any other name, the
// bare "tcp://" included, goes to `inner` unchanged.
OpenedPort open_tcp_or_inner(const PortOpener& inner, std::string_view name, const PortOpenOptions& options);

// The computer's serial ports, and TCP for network names.
PortProvider serial_port_provider();

// The built-in simulator's port.
PortProvider simulator_port_provider(double speed_factor,
                                     std::shared_ptr<simulator::SimulatorClock> clock = simulator::steady_simulator_clock());

}  // namespace tessaline::machine
