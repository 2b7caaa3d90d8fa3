/*
 * Builds the two interchangeable port providers, each a pair of shared callables that list ports
 * and open one. An open on the serial provider goes through open_tcp_or_inner, which picks TCP or
 * the serial opener by the name's prefix; only the serial path translates the port options.
 */
#include "machine/native/port_provider.hpp"

#include <cnc/controller/tcp.hpp>

#include <string>

namespace tessaline::machine {

namespace cc = cnc::controller;

namespace {

// Empty means no usable boolean was sent, which differs from false: {"dtr": false} gives false,
// while {"dtr": 0} or a missing member gives nullopt.
std::optional<bool> pin_level(const std::optional<json::Value>& pin, std::string_view line) {
    if (!pin || !pin->is_object()) return std::nullopt;
    const auto& members = pin->as_object();
    auto found = members.find(line);
    if (found == members.end() || !found->second.is_bool()) return std::nullopt;
    return found->second.as_bool();
}

}  // namespace

bool is_network_name(std::string_view name) {
    // The strict size comparison guarantees that the text left after the prefix is cut off is
    // never empty.
    return name.size() > kNetworkPrefix.size() && name.starts_with(kNetworkPrefix);
}

cc::SerialOptions serial_options_for(std::string_view name, const PortOpenOptions& options) {
    cc::SerialOptions serial;
    serial.path = std::string(name);
    serial.baud_rate = options.baudrate;
    serial.rtscts = options.rtscts;
    serial.dtr = pin_level(options.pin, "dtr");
    serial.rts = pin_level(options.pin, "rts");
    return serial;
}

OpenedPort open_serial_port(std::string_view name, const PortOpenOptions& options) {
    return cc::open_serial_transport(serial_options_for(name, options));
}

OpenedPort open_tcp_or_inner(const PortOpener& inner, std::string_view name, const PortOpenOptions& options) {
    if (is_network_name(name)) return cc::connect_tcp_transport(name.substr(kNetworkPrefix.size()), kTcpConnectTimeout);
    return inner(name, options);
}

PortProvider serial_port_provider() {
    auto inner = std::make_shared<const PortOpener>(open_serial_port);
    PortProvider provider;
    provider.open = std::make_shared<const PortOpener>(
        [inner](std::string_view name, const PortOpenOptions& options) { return open_tcp_or_inner(*inner, name, options); });
    provider.list = std::make_shared<const PortLister>([] { return cc::list_serial_ports(); });
    return provider;
}

PortProvider simulator_port_provider(double speed_factor, std::shared_ptr<simulator::SimulatorClock> clock) {
    PortProvider provider;
    // Every open shares the captured clock and speed factor; the port options are ignored.
    provider.open = std::make_shared<const PortOpener>(
        [speed_factor, clock = std::move(clock)](std::string_view name, const PortOpenOptions&) {
            return simulator::open_simulator_port(name, speed_factor, clock);
        });
    provider.list = std::make_shared<const PortLister>([]() -> PortList { return simulator::list_simulator_port(); });
    return provider;
}

}  // namespace tessaline::machine
