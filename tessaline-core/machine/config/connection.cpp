/*
 * Completes the options of an open request member by member, and keeps the last connection and a
 * short list of network machines in the shared configuration. An open request is merged with the
 * remembered connection; options later passed to remember_connection become the fallback for the
 * next request to that port. Forgetting comes in two strengths, one for closing a port and one for
 * removing a machine.
 */
#include "machine/config/connection.hpp"

#include "machine/config/json_number.hpp"

#include <tessaline/json/writer.hpp>

#include <algorithm>
#include <cmath>

namespace tessaline::machine {
namespace {

// JavaScript's falsy values among those JSON can hold.
bool is_falsy(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: return true;
        case json::Kind::Bool: return !value.as_bool();
        case json::Kind::Number: return value.as_number().as_double() == 0;
        case json::Kind::String: return value.as_string().empty();
        default: return false;
    }
}

bool is_network_machine(std::string_view port) {
    return port.size() > kNetworkPrefix.size() && port.starts_with(kNetworkPrefix);
}

}  // namespace

PortOpenOptions connection_to_json(std::string_view port, const json::Value& options,
                                   const std::optional<RememberedConnection>& fallback) {
    static const json::Value kNoOptions = json::Object{};
    const json::Value& given = options.is_object() ? options : kNoOptions;
    const PortOpenOptions* known = fallback && fallback->port == port ? &fallback->options : nullptr;
    PortOpenOptions out;

    if (const auto* type = given.find("controllerType"); type && !is_falsy(*type)) {
        // A type that is not a text is kept as its JSON text, so the number 5 becomes "5". Falsy
        // values such as 0 or "" are handled as if nothing had been sent.
        out.controller_type = type->is_string() ? type->as_string() : json::write_value(*type);
    } else if (known && !known->controller_type.empty()) {
        out.controller_type = known->controller_type;
    }

    const json::Value* baudrate = given.find("baudrate");
    // A missing or null rate becomes NaN, which fails the range test below and so takes the same
    // path as an unreadable rate.
    const double rate = baudrate && !baudrate->is_null() ? json_number(*baudrate) : std::nan("");
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined in C++. A rate of 9600.7 is cut to 9600, while 0.5 falls back.
    if (rate >= 1 && rate <= 4294967295.0) {
        out.baudrate = static_cast<std::uint32_t>(rate);
    } else if (known && known->baudrate != 0) {
        out.baudrate = known->baudrate;
    }

    const json::Value* rtscts = given.find("rtscts");
    // A false that was sent counts as an answer and overrides a remembered true; only a missing or
    // null member falls back.
    if (rtscts && !rtscts->is_null()) {
        out.rtscts = json_truthy(*rtscts);
    } else if (known) {
        out.rtscts = known->rtscts;
    }

    if (const auto* pin = given.find("pin"); pin && !pin->is_null()) {
        out.pin = *pin;
    } else if (known) {
        out.pin = known->pin;
    }
    return out;
}

std::optional<RememberedConnection> remembered_connection(MachineConfigStore& store) {
    // The lock is held until the end of this statement, and the caller gets a copy that it can use
    // without the lock.
    return store.lock().config().connection;
}

PortOpenOptions open_options_from_config(MachineConfigStore& store, std::string_view port,
                                         const json::Value& options) {
    return connection_to_json(port, options, remembered_connection(store));
}

Result<> remember_connection(MachineConfigStore& store, std::string_view port, const PortOpenOptions& options) {
    auto held = store.lock();
    MachineConfig& config = held.config();
    config.connection = RememberedConnection{std::string(port), options};
    if (is_network_machine(port)) {
        auto& list = config.network_machines;
        // Erasing before inserting moves a known machine to the front instead of listing it twice:
        // with a, b, c in the list, opening c gives c, a, b. The cut below then drops the machines
        // opened longest ago.
        std::erase(list, port);
        list.insert(list.begin(), std::string(port));
        if (list.size() > kMaxNetworkMachines) list.resize(kMaxNetworkMachines);
    }
    return held.save();
}

// Leaves the list of network machines as it is, unlike forget_connection.
Result<> forget_connection_on_close(MachineConfigStore& store, std::string_view port) {
    const auto remembered = remembered_connection(store);
    if (!remembered || remembered->port != port) return {};
    auto held = store.lock();
    held.config().connection.reset();
    return held.save();
}

Result<> forget_connection(MachineConfigStore& store, std::string_view port) {
    auto held = store.lock();
    MachineConfig& config = held.config();
    // The list and the connection change under one lock, so another holder of the lock cannot see
    // the port gone from one and still present in the other.
    std::erase(config.network_machines, port);
    if (config.connection && config.connection->port == port) config.connection.reset();
    return held.save();
}

std::vector<std::string> network_machines_copy(MachineConfigStore& store) {
    return store.lock().config().network_machines;
}

}  // namespace tessaline::machine
