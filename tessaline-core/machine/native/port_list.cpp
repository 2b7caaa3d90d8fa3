/*
 * Builds an app's port list in two stages: the provider's entries are filtered first, then the
 * network machines are appended with a flag of their own. The open port steers both stages, since
 * it is exempt from the filter, decides which name of a pair stays, and supplies its baud rate.
 * The functions work on their arguments alone and keep no state.
 */
#include "machine/native/port_list.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace tessaline::machine {

namespace {

constexpr std::string_view kCallUp = "/dev/cu.";
constexpr std::string_view kDialIn = "/dev/tty.";

// Devices of the system itself that no machine is ever behind.
bool is_virtual_device(std::string_view suffix) {
    constexpr std::array<std::string_view, 5> kNames{"wlan-debug", "debug-console", "Bluetooth-Modem",
                                                     "Bluetooth-PDA-Sync", "Bluetooth-Incoming-Port"};
    constexpr std::string_view kWirelessAccessory = "-WirelessiAP";
    if (std::ranges::find(kNames, suffix) != kNames.end()) return true;
    return suffix.size() >= 12 && suffix.ends_with(kWirelessAccessory);
}

json::Value port_info(std::string_view name, const std::optional<std::string>& manufacturer, bool bluetooth,
                      const std::optional<KnownPort>& open_port) {
    json::Object info;
    info["port"] = std::string(name);
    info["manufacturer"] = manufacturer ? json::Value(*manufacturer) : json::Value(nullptr);
    // True only for the port this service has open; one held by another program still shows false.
    info["inuse"] = open_port && open_port->name == name;
    info["bluetooth"] = bluetooth;
    return info;
}

}  // namespace

std::vector<PortEntry> filter_port_list(const std::vector<PortEntry>& entries,
                                        std::optional<std::string_view> open_port) {
    // Collected in a pass of its own, so a dial-in entry is dropped wherever its call-up twin
    // stands in the order. The views stay valid because `entries` is not changed here.
    std::set<std::string_view, std::less<>> call_up_suffixes;
    for (const auto& entry : entries) {
        std::string_view name = entry.name;
        if (name.starts_with(kCallUp)) call_up_suffixes.insert(name.substr(kCallUp.size()));
    }
    std::vector<PortEntry> kept;
    for (const auto& entry : entries) {
        std::string_view name = entry.name;
        auto keep = [&] { kept.push_back(entry); };
        // Tested before the virtual devices and the pairs, so the open port stays even if it is
        // one of those. A name under 8 characters, such as COM3, can carry neither prefix.
        if ((open_port && name == *open_port) || name.size() < kCallUp.size()) {
            keep();
            continue;
        }
        bool call_up = name.starts_with(kCallUp);
        bool dial_in = !call_up && name.size() > kCallUp.size() && name.starts_with(kDialIn);
        if (!call_up && !dial_in) {
            keep();
            continue;
        }
        std::string_view suffix = name.substr(call_up ? kCallUp.size() : kDialIn.size());
        if (is_virtual_device(suffix)) continue;
        if (call_up) {
            // The call-up name normally wins the pair, but not against an open dial-in one: with
            // /dev/tty.x open, /dev/cu.x goes and /dev/tty.x stays.
            if (open_port && open_port->starts_with(kDialIn) && open_port->substr(kDialIn.size()) == suffix) continue;
        } else if (call_up_suffixes.contains(suffix)) {
            continue;
        }
        keep();
    }
    return kept;
}

json::Array port_info_list(const std::vector<PortEntry>& entries, const std::optional<KnownPort>& open_port,
                           const std::optional<KnownPort>& remembered,
                           const std::vector<std::string>& network_machines) {
    json::Array answer;
    std::optional<std::string_view> open_name;
    if (open_port) open_name = open_port->name;
    for (const auto& entry : filter_port_list(entries, open_name)) {
        json::Value info = port_info(entry.name, entry.manufacturer, entry.bluetooth, open_port);
        if (open_port && entry.name == open_port->name) {
            info.as_object()["baudrate"] = open_port->baudrate;
        } else if (remembered && entry.name == remembered->name) {
            info.as_object()["baudrate"] = remembered->baudrate;
        }
        answer.push_back(std::move(info));
    }

    std::vector<std::string> network = network_machines;
    // Each name goes to the front, so the remembered machine ends up ahead of the open one:
    // configured a, open b and remembered c give c, b, a. The search covers names just inserted,
    // so a machine both open and remembered is listed once.
    for (const auto* known : {&open_port, &remembered}) {
        if (!*known) continue;
        const std::string& name = (*known)->name;
        if (is_network_name(name) && std::ranges::find(network, name) == network.end()) {
            network.insert(network.begin(), name);
        }
    }
    for (const auto& name : network) {
        json::Value info = port_info(name, std::nullopt, false, open_port);
        info.as_object()["network"] = true;
        answer.push_back(std::move(info));
    }
    return answer;
}

}  // namespace tessaline::machine
