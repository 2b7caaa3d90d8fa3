/*
 * Finds the running programs of one install and reads the JSON answer of its server. The process
 * table is first narrowed by name, leaving out the calling process, and only the remaining ids
 * have their image path looked up and matched against the install's folder layout. The JSON
 * readers treat a missing member and one of the wrong type alike, so a malformed answer still
 * gives a defined result.
 */
#include "service/install_processes.hpp"

#include "platform/processes.hpp"
#include "update/check_error.hpp"
#include "utf8_text.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace tessaline {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool named_among(std::string_view name, const std::vector<std::string>& names) {
    for (const auto& candidate : names)
        if (equals_ignoring_ascii_case(name, candidate)) return true;
    return false;
}

// Null in gives null out, so lookups can be chained without a check between them, as with the code
// inside the blocker.
const json::Value* member(const json::Value* value, std::string_view name) {
    return value && value->is_object() ? value->find(name) : nullptr;
}

std::string blocker_message(const json::Value* blocker) {
    const json::Value* message = member(blocker, "message");
    if (message && message->is_string()) return message->as_string();
    return "the machine is busy";
}

}  // namespace

std::string normalise_path_text(const std::filesystem::path& path) { return to_valid_utf8(path.string()); }

bool is_install_program_path(const std::filesystem::path& image_path, const std::filesystem::path& install_root,
                             const std::vector<std::string>& names) {
    const std::string image = normalise_path_text(image_path);
    std::string root = normalise_path_text(install_root);
    while (!root.empty() && root.back() == '/') root.pop_back();
    // The root has lost its trailing slashes, so one is added back for the comparison: /opt/a then
    // does not take in /opt/ab/current/x.
    if (!image.starts_with(root + "/")) return false;

    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(image).substr(root.size() + 1);
    // Cuts the rest at each slash: versions/1.2.0/tessaline-core gives three pieces. The piece
    // counts checked below must match exactly, so a file deeper inside a version folder is not
    // accepted.
    for (;;) {
        auto slash = rest.find('/');
        pieces.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string_view file;
    if (pieces.size() == 3 && pieces[0] == "versions" && update::parse_version(pieces[1]))
        file = pieces[2];
    else if (pieces.size() == 2 && pieces[0] == "current")
        file = pieces[1];
    else
        return false;
    return named_among(file, names);
}

namespace {

std::vector<std::uint32_t> others_named(const std::vector<platform::ProcessEntry>& table,
                                        const std::vector<std::string>& names) {
    // Leaving out the calling process keeps a caller that kills what it finds from ending itself.
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> ids;
    for (const auto& entry : table)
        if (entry.id != self && named_among(entry.name, names)) ids.push_back(entry.id);
    return ids;
}

}  // namespace

// Goes by name alone, so programs of another install count as well.
std::vector<std::uint32_t> processes_named(const std::vector<std::string>& names) {
    return others_named(platform::list_processes(), names);
}

Result<std::vector<std::uint32_t>> list_install_processes(const std::filesystem::path& install_root,
                                                          const std::vector<std::string>& names) {
    auto table = platform::read_process_table();
    if (!table) return std::unexpected(std::move(table.error()));
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist. On any other error the
    // root is compared as given.
    auto root = std::filesystem::weakly_canonical(install_root, ec);
    if (ec) root = install_root;
    std::vector<std::uint32_t> ids;
    for (auto id : others_named(*table, names)) {
        // A process whose image path cannot be had is left out; it may have ended since the table
        // was read.
        auto image = platform::process_image_path(id);
        if (image && is_install_program_path(*image, root, names)) ids.push_back(id);
    }
    return ids;
}

// A failed listing looks the same as no running programs here. A caller that must tell the two
// apart needs list_install_processes.
std::vector<std::uint32_t> find_install_processes(const std::filesystem::path& install_root,
                                                  const std::vector<std::string>& names) {
    return list_install_processes(install_root, names).value_or(std::vector<std::uint32_t>{});
}

std::optional<std::string> busy_message_from_answer(const json::Value& answer) {
    const json::Value* blocker = member(&answer, "blocker");
    const json::Value* code = member(blocker, "code");
    if (!code || !code->is_string()) return std::nullopt;
    if (code->as_string() != "machine-busy" && code->as_string() != "job-active") return std::nullopt;
    return blocker_message(blocker);
}

Result<> check_handover_answer(const json::Value& answer, std::string_view version) {
    // The version is checked before the blocker, so a server that asked for another version gets
    // this error even when it is also busy.
    const json::Value* handover = member(&answer, "handover");
    if (!handover || !handover->is_string() || handover->as_string() != version)
        return fail(fmt::format("the running server did not ask for {}", version));
    // An absent blocker and a JSON null both mean there is none. Unlike busy_message_from_answer,
    // a blocker of any code counts here.
    const json::Value* blocker = member(&answer, "blocker");
    if (!blocker || blocker->is_null()) return {};
    return fail(blocker_message(blocker));
}

}  // namespace tessaline
