#pragma once
// The machine service reopens the remembered machine on its own: at start
// and then every 5 seconds it looks whether a connection is remembered,
// whether that port is already open and whether it is there, and then asks
// the service to open it exactly as an app would, waiting for the answer
// before it looks again.

#include "machine/config/machine_config.hpp"
#include "machine/native/port_provider.hpp"
#include "native/service/service_handle.hpp"
#include "runtime/task.hpp"

#include <tessaline/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline::native {

// Reads the last connection the service opened, as the configuration keeps it.
using RememberedConnectionReader = std::function<std::optional<machine::RememberedConnection>()>;

inline constexpr std::chrono::milliseconds kReconnectPeriod{5000};

// The OpenPort options of a remembered connection: "controllerType",
// "baudrate", "rtscts", and "pin" only when one is remembered.
json::Value reconnect_options(const machine::PortOpenOptions& options);

// One look; true when it asked the service to open the port (and the
// service has answered or dropped the request).
asio::awaitable<bool> reconnect_check(const ServiceHandle& service, const machine::PortLister& list,
                                      const RememberedConnectionReader& remembered);

asio::awaitable<void> machine_connection_task(ServiceHandle service, std::shared_ptr<const machine::PortLister> list,
                                              RememberedConnectionReader remembered, ShutdownReceiver shutdown,
                                              std::chrono::milliseconds period = kReconnectPeriod);

}  // namespace tessaline::native
