/*
 * Passes a script to PowerShell as one argument: the text becomes UTF-16 units, then little-endian
 * bytes, then base64. That form holds no quotes or spaces, so the script needs no escaping. An
 * exit code other than 0 becomes an error text.
 */
#include "service/powershell.hpp"

#include "socketio/engine_packet.hpp"
#include "utf8_text.hpp"

#include <fmt/format.h>

namespace tessaline {

std::vector<std::uint16_t> utf16_name(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    std::vector<std::uint16_t> units;
    units.reserve(valid.size() + 1);
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        // The text is valid UTF-8 by now, so the lead byte alone gives the length and the
        // following bytes are there to read. For C3 A9 the length is 2, and 3 shifted by 6 with
        // 0x29 added gives 0xE9.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += length;
        // Points beyond 16 bits take a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
        // and 0xDE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (point >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(point));
        }
    }
    units.push_back(0);
    return units;
}

std::string encode_powershell_script(std::string_view script) {
    auto units = utf16_name(script);
    units.pop_back();  // the command line carries no terminating zero
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (auto unit : units) {
        // Low byte first on every host: "A" becomes 41 00.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return socketio::base64_encode(bytes);
}

std::string exit_status_text(std::uint32_t code) {
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

Result<> run_powershell(platform::TaskScheduler& scheduler, std::string_view script) {
    auto exit = scheduler.powershell({"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                                      encode_powershell_script(script)});
    if (!exit) return std::unexpected(std::move(exit.error()));
    // As an unsigned number a negative code has its top bit set, so -1 is shown as 0xffffffff.
    if (exit->code != 0)
        return fail(fmt::format("powershell failed ({})", exit_status_text(static_cast<std::uint32_t>(exit->code))));
    return {};
}

}  // namespace tessaline
