/*
 * Declares the run options on a command and later turns the parsed matches into a RunArgs.
 * define_run_args stores each option under an id, with its default, environment variable and check
 * where it has one; run_args_from_matches reads the values back by the same ids, so the two must
 * change together. check_port and check_text return an error message, or nothing when the value
 * passes. The port and the machine mode are tested again on the way out, so that a bad value
 * becomes an error result.
 */
#include "options/run_args.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace tessaline {

std::string_view machine_mode_name(MachineMode mode) { return mode == MachineMode::Native ? "native" : "driver"; }

std::optional<MachineMode> parse_machine_mode(std::string_view name) {
    if (name == "native") return MachineMode::Native;
    if (name == "driver") return MachineMode::Driver;
    return std::nullopt;
}

// Walks the text one sequence at a time: the lead byte gives the length and the first bits of the
// code point, and each continuation byte adds six more. The bytes E2 82 AC give 2, then 0x82, then
// 0x20AC. Empty text is valid.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end is
        // refused instead of read past the text.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            code = (code << 6) | (d & 0x3f);
        }
        // The smallest code point that needs each length, indexed by length; ASCII has been
        // handled above, so the first two entries are fillers.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates (ED A0 80 gives 0xD800)
        // and values past the last code point (F4 90 80 80 gives 0x110000).
        if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

// Returns the message for a bad port and nothing for a good one. 0 and leading zeros pass; a sign,
// a space or empty text does not.
std::optional<std::string> check_port(std::string_view text) {
    unsigned long value = 0;
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || ec == std::errc::invalid_argument || end != text.data() + text.size())
        return "invalid digit found in string";
    // On overflow from_chars still moves end past all the digits, so a number too long for
    // unsigned long gets this range message, as 65536 does, and not the one about digits.
    if (ec == std::errc::result_out_of_range || value > 65535) return fmt::format("{} is not in 0..=65535", text);
    return std::nullopt;
}

namespace {

std::optional<std::string> check_text(std::string_view text) {
    if (!is_utf8(text)) return "invalid UTF-8";
    return std::nullopt;
}

cli::OptionDef option(std::string id, std::string long_name, char short_name, std::string value_name, std::string help) {
    cli::OptionDef o;
    o.id = std::move(id);
    o.long_name = std::move(long_name);
    o.short_name = short_name;
    o.value_name = std::move(value_name);
    o.help = std::move(help);
    o.global = true;
    return o;
}

cli::OptionDef flag(std::string id, std::string long_name, std::string help) {
    return option(std::move(id), std::move(long_name), 0, "", std::move(help));
}

}  // namespace

cli::CommandDef define_run_args(cli::CommandDef command) {
    auto& o = command.options;
    auto port = option("port", "port", 'p', "PORT", "Listen port");
    port.default_value = "8000";
    port.check = check_port;
    // The list takes a copy, so everything about an option must be set before it is added.
    o.push_back(port);
    auto host = option("host", "host", 'H', "HOST", "Listen address");
    host.default_value = "0.0.0.0";
    host.check = check_text;
    o.push_back(host);
    // The three options that become paths (config, watch folder, log file) have no check_text; the
    // other free texts do.
    o.push_back(option("config", "config", 'c', "CONFIG",
                       "CNCjs config file (default: ~/.cncrc; the service and tessaline-app use "
                       "/var/lib/Tessaline/.cncrc). The core keeps its own state next to it"));
    auto controller =
        option("controller", "controller", 0, "CONTROLLER",
               "CNC controller: Grbl, Marlin, Smoothie, TinyG or g2core. The core itself (--machine native) drives "
               "only the Grbl family: Grbl, grblHAL and FluidNC");
    controller.check = check_text;
    o.push_back(controller);
    o.push_back(option("watch_directory", "watch-directory", 'w', "WATCH_DIRECTORY",
                       "Folder of G-code files offered to the app"));
    o.push_back(flag("no_discovery", "no-discovery", "Do not advertise the server on the local network (mDNS, through avahi-daemon)"));
    auto tls = flag("tls", "tls", "Serve HTTPS with the self-signed certificate paired apps pin (the default)");
    // The two flags name each other by id, not by long name, so a renamed id must also change in
    // the other's list.
    tls.overrides = {"no_tls"};
    o.push_back(tls);
    auto no_tls = flag("no_tls", "no-tls", "Serve plain HTTP (or set \"tls\": { \"enabled\": false } in the config file)");
    no_tls.overrides = {"tls"};
    o.push_back(no_tls);
    o.push_back(flag("regenerate_tls_cert", "regenerate-tls-cert",
                     "Replace the certificate: every paired device must pair again"));
    o.push_back(flag("reset_pairing", "reset-pairing", "Forget every paired device and open a first-boot pairing window"));
    o.push_back(flag("pairing_at_boot", "pairing-at-boot",
                     "Once a device is paired, open pairing for 10 minutes at every start, to anyone on the network: "
                     "on a machine without screen or keyboard, restarting it is how a new phone pairs when no paired "
                     "device is at hand"));
    auto driver = option("driver", "driver", 0, "DRIVER",
                         "The machine driver's command line (default: tessaline-driver next to this program)");
    driver.env = "TESSALINE_DRIVER";
    driver.check = check_text;
    o.push_back(driver);
    auto machine = option("machine", "machine", 0, "MACHINE",
                          "Who drives the machine: the core itself (`native`), or the Node driver behind it");
    machine.env = "TESSALINE_MACHINE";
    machine.default_value = "native";
    machine.possible_values = {
        {"native", "The core itself speaks socket.io to the apps and drives the controller through its own "
                   "controller library"},
        {"driver", "The Node driver, started and supervised by the core, the apps' WebSocket tunnelled to it"},
    };
    o.push_back(machine);
    auto update_url = option("update_url", "update-url", 0, "UPDATE_URL", "Where updates are published (rehearsals and tests)");
    update_url.env = "TESSALINE_UPDATE_URL";
    update_url.hidden = true;
    update_url.check = check_text;
    o.push_back(update_url);
    o.push_back(option("log_file", "log-file", 0, "LOG_FILE",
                       "Write the log to this file instead of the standard error, rotating it"));
    auto verbose = flag("verbose", "verbose", "More logging: -v debug, -vv trace");
    verbose.short_name = 'v';
    verbose.counted = true;
    o.push_back(verbose);
    auto simulated = flag("simulated_machine", "simulated-machine",
                          "Drive a simulated Grbl instead of a machine: the app's demo, and trying the core out");
    simulated.hidden = true;
    o.push_back(simulated);
    return command;
}

Result<RunArgs> run_args_from_matches(const cli::Matches& m) {
    // Turns an absent value into an error result. Port, host and machine have defaults in
    // define_run_args, so this covers matches that come without them.
    auto required = [&](std::string_view id) -> Result<std::string> {
        if (auto v = m.value(id)) return *v;
        return fail(fmt::format("the following required argument was not provided: {}", id));
    };
    RunArgs args;
    auto port = required("port");
    if (!port) return std::unexpected(port.error());
    // std::stoul throws on text that is no number, and the cast to 16 bits would turn 65536 into
    // 0; this test rules out both.
    if (check_port(*port)) return fail(fmt::format("invalid value '{}' for '--port <PORT>'", *port));
    args.port = static_cast<std::uint16_t>(std::stoul(*port));
    auto host = required("host");
    if (!host) return std::unexpected(host.error());
    args.host = *host;
    if (auto v = m.value("config")) args.config = std::filesystem::path(*v);
    args.controller = m.value("controller");
    if (auto v = m.value("watch_directory")) args.watch_directory = std::filesystem::path(*v);
    args.no_discovery = m.flag("no_discovery");
    args.tls = m.flag("tls");
    args.no_tls = m.flag("no_tls");
    args.regenerate_tls_cert = m.flag("regenerate_tls_cert");
    args.reset_pairing = m.flag("reset_pairing");
    args.pairing_at_boot = m.flag("pairing_at_boot");
    args.driver = m.value("driver");
    auto machine = required("machine");
    if (!machine) return std::unexpected(machine.error());
    auto mode = parse_machine_mode(*machine);
    if (!mode) return fail(fmt::format("invalid value '{}' for '--machine <MACHINE>'", *machine));
    args.machine = *mode;
    args.update_url = m.value("update_url");
    if (auto v = m.value("log_file")) args.log_file = std::filesystem::path(*v);
    // Clamped before the cast to 8 bits: 300 repeats give 255, where the cast alone would give 44.
    args.verbose = static_cast<std::uint8_t>(std::min(m.count("verbose"), 255u));
    args.simulated_machine = m.flag("simulated_machine");
    return args;
}

}  // namespace tessaline
