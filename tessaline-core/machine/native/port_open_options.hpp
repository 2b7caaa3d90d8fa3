#pragma once
// What a port is opened with. Placeholder until the machine configuration
// lands, which owns this record (it remembers the last connection in it).

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessaline::machine {

struct PortOpenOptions {
    std::string controller_type;    // "controllerType"; only Grbl in any letter case is driven
    std::uint32_t baudrate = 0;
    bool rtscts = false;            // hardware flow control
    std::optional<json::Value> pin; // the app's {"dtr": bool, "rts": bool}, kept as sent

    friend bool operator==(const PortOpenOptions&, const PortOpenOptions&) = default;
};

}  // namespace tessaline::machine
