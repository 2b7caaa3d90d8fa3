#pragma once
// The remembered connection and the network machines of the machine
// configuration: how an open request's options are completed from the last
// connection to the same port, and the operations that remember and forget.
// Every operation but connection_to_json takes the configuration lock; those
// that change something save before they release it and return the save.

#include "error.hpp"
#include "machine/config/machine_config.hpp"

#include <tessaline/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::machine {

inline constexpr std::size_t kMaxNetworkMachines = 8;
// A port named "tcp://host:port" is a network machine.
inline constexpr std::string_view kNetworkPrefix = "tcp://";

// The options for opening `port`: members of `options` (when it is an object)
// that are usable, else those of `fallback` when its port is byte for byte
// `port`, else the defaults "Grbl", 115200, no flow control, no pin. Never
// fails: an unusable value falls back.
PortOpenOptions connection_to_json(std::string_view port, const json::Value& options,
                                   const std::optional<RememberedConnection>& fallback);

std::optional<RememberedConnection> remembered_connection(MachineConfigStore& store);

// connection_to_json with the remembered connection as the fallback.
PortOpenOptions open_options_from_config(MachineConfigStore& store, std::string_view port,
                                         const json::Value& options);

// Remembers the port and its options (replacing any earlier connection); a
// "tcp://" port with a host goes first in the network machines, at most 8.
// Saves, also when nothing changed.
[[nodiscard]] Result<> remember_connection(MachineConfigStore& store, std::string_view port,
                                           const PortOpenOptions& options);

// The app closed the port: forgets the connection only when it is that
// port's, and saves only then.
[[nodiscard]] Result<> forget_connection_on_close(MachineConfigStore& store, std::string_view port);

// The app removed the machine: out of the network machines, and the
// connection forgotten when it is that port's. Saves in every case.
[[nodiscard]] Result<> forget_connection(MachineConfigStore& store, std::string_view port);

std::vector<std::string> network_machines_copy(MachineConfigStore& store);

}  // namespace tessaline::machine
