#pragma once
// The running processes of this computer, as /proc shows them.

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::platform {

struct ProcessEntry {
    std::uint32_t id = 0;
    std::string name;  // the program's file name, else the command name
    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Every process in the order /proc lists them: the name is the file name of
// its program (" (deleted)" dropped for a replaced file), else its command
// name when the program cannot be read (another user's process). Empty when
// /proc cannot be read.
std::vector<ProcessEntry> list_processes();
// The same list, or the system's text when /proc cannot be read: for the
// callers that must not take "cannot tell" for "none".
[[nodiscard]] Result<std::vector<ProcessEntry>> read_process_table();

// The program a process runs, resolved; none when it cannot be read.
std::optional<std::filesystem::path> process_image_path(std::uint32_t id);

// The IPv4 TCP ports the process listens on, in the order of the socket
// table (a port in two rows twice); empty when its descriptors cannot be
// read. Listeners only for IPv6 are not listed.
std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t id);

}  // namespace tessaline::platform
