/*
 * Answers questions about processes by reading /proc. The process table takes the numbered folders
 * and names each from its exe link, else from comm. The port query first collects the socket
 * inodes among a process's descriptors, then picks the rows of the kernel's TCP table that carry
 * one of them. Processes come and go during a walk, so an entry that can no longer be read is
 * skipped.
 */
#include "platform/processes.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>
#include <dirent.h>
#include <fstream>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

namespace tessaline::platform {
namespace {

// Accepts text only when all of it is a number that fits 32 bits: "4121" is an id, "self" and
// "12a" are not. That tells the process folders from the rest of /proc.
std::optional<std::uint32_t> parse_id(std::string_view text) {
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string target(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error, so a result that fills the buffer may be
        // incomplete: 4,096 bytes back means another try with 8,192.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::string proc_path(std::uint32_t id, std::string_view leaf) { return "/proc/" + std::to_string(id) + "/" + std::string(leaf); }

}  // namespace

std::optional<std::filesystem::path> process_image_path(std::uint32_t id) {
    auto target = read_link(proc_path(id, "exe"));
    if (!target) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (target->ends_with(deleted)) target->resize(target->size() - deleted.size());
    return std::filesystem::path(*target);
}

std::vector<ProcessEntry> list_processes() { return read_process_table().value_or(std::vector<ProcessEntry>{}); }

Result<std::vector<ProcessEntry>> read_process_table() {
    std::vector<ProcessEntry> entries;
    DIR* dir = ::opendir("/proc");
    if (!dir) return fail(std::error_code(errno, std::generic_category()).message());
    while (dirent* entry = ::readdir(dir)) {
        auto id = parse_id(entry->d_name);
        if (!id) continue;
        std::string name;
        if (auto image = process_image_path(*id)) {
            name = image->filename().string();
        } else {
            std::ifstream comm(proc_path(*id, "comm"));
            if (!comm || !std::getline(comm, name)) continue;  // gone meanwhile
        }
        entries.push_back({*id, std::move(name)});
    }
    ::closedir(dir);
    return entries;
}

std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t id) {
    std::vector<std::uint16_t> ports;
    std::unordered_set<std::string> inodes;
    const std::string fd_folder = proc_path(id, "fd");
    DIR* dir = ::opendir(fd_folder.c_str());
    if (!dir) return ports;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        auto target = read_link(fd_folder + "/" + entry->d_name);
        // The inode is the part between the brackets: "socket:[48213]" has 14 characters, so 8 are
        // skipped and 14 - 9 = 5 kept, "48213".
        if (target && target->starts_with("socket:[") && target->ends_with("]"))
            inodes.insert(target->substr(8, target->size() - 9));
    }
    ::closedir(dir);
    if (inodes.empty()) return ports;

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        // The columns are padded with runs of spaces, so those before each field are skipped;
        // splitting at single spaces would yield empty fields and shift the indexes.
        while (!rest.empty()) {
            auto start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            auto end = rest.find(' ');
            fields.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        // State 0A is a listening socket. The inode is field 9, so a row with fewer than ten
        // fields is passed over.
        if (fields.size() < 10 || fields[3] != "0A") continue;
        if (!inodes.contains(std::string(fields[9]))) continue;
        // The port follows the colon in hexadecimal: "0100007F:1F90" gives "1F90", which is 8080.
        auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        auto hex = fields[1].substr(colon + 1);
        unsigned port = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
        if (ec == std::errc() && end == hex.data() + hex.size() && port <= 0xFFFF)
            ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

}  // namespace tessaline::platform
