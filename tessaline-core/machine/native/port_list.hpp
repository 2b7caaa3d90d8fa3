#pragma once
// The answer to an app's "list": the provider's ports, cleaned of the second
// name of a call-up and dial-in pair and of virtual devices, followed by the
// network machines.

#include "machine/native/port_provider.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::machine {

// The entries that stay, in the provider's order. The open port always stays.
std::vector<PortEntry> filter_port_list(const std::vector<PortEntry>& entries,
                                        std::optional<std::string_view> open_port);

// A port whose baud rate the service knows: the open one or the remembered one.
struct KnownPort {
    std::string name;
    std::uint32_t baudrate = 0;
};

// The "serialport:list" array: the filtered entries, then the configured
// network machines, with the open and the remembered network machine put in
// front of them when they are not configured.
json::Array port_info_list(const std::vector<PortEntry>& entries, const std::optional<KnownPort>& open_port,
                           const std::optional<KnownPort>& remembered,
                           const std::vector<std::string>& network_machines);

}  // namespace tessaline::machine
