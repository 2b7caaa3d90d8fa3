#pragma once
// What a port is opened with, and the connection last opened. Placeholder
// until the machine configuration lands, which owns both records.

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessaline::machine {

struct PortOpenOptions {
    std::string controller_type = "Grbl";  // "controllerType"; only Grbl in any letter case is driven
    std::uint32_t baudrate = 115200;
    bool rtscts = false;            // hardware flow control
    std::optional<json::Value> pin; // the app's {"dtr": bool, "rts": bool}, kept as sent

    friend bool operator==(const PortOpenOptions&, const PortOpenOptions&) = default;
};

struct RememberedConnection {
    std::string port;  // exactly as the app gave it
    PortOpenOptions options;
    friend bool operator==(const RememberedConnection&, const RememberedConnection&) = default;
};

}  // namespace tessaline::machine
