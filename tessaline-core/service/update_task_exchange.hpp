#pragma once
// The two files through which a running server hands an install to the
// elevated update task: request.json, written by the server beside its
// staged releases, and result.json, written by the task in the install's
// update folder. The server tells the answer to its own request from an
// older one only by the id, so neither file is ever deleted here.

#include "error.hpp"
#include "logging/logging.hpp"
#include "update/semver.hpp"

#include <tessaline/json/record.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// The log of the update task and of the platform it runs on.
const Logger& update_platform_log();

// The bytes of a plain file of at most max_bytes. The file is opened once,
// without following a link, and checked as opened, so a swap between a check
// and the read cannot slip another file in. Texts: "{path}: {system error}",
// "{path} is not a plain file", "{path} is larger than expected".
std::expected<std::string, std::string> read_capped_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same read, then the bytes written to target (created or truncated):
// "{target}: {system error}" when that fails.
std::expected<std::string, std::string> copy_capped_file(const std::filesystem::path& source,
                                                         const std::filesystem::path& target, std::size_t max_bytes);

inline constexpr std::size_t kTaskFileCap = 4096;

struct InstallRequest {
    std::string id;
    std::string version;
    update::Version parsed;
};

// Writes {"id":"<uuid>","version":"<version>"} to <staging_folder>/request.json
// (the folder made first) and gives the id.
[[nodiscard]] Result<std::string> write_install_request(const std::filesystem::path& staging_folder,
                                                        std::string_view version);
// The request of <staging_folder>/request.json, checked in this order: the
// file ("read_capped_file"'s texts), the JSON ("request: {}"), the id
// ("request: malformed id"), the version ("request: {} is not a version").
std::expected<InstallRequest, std::string> read_install_request(const std::filesystem::path& staging_folder);

enum class TaskState : std::uint8_t { Refused, Installing, Installed, RolledBack };

// The words of result.json, read and written exactly.
inline auto json_enum(json::tag<TaskState>) {
    return json::Enumeration<TaskState>{{"refused", TaskState::Refused},
                                        {"installing", TaskState::Installing},
                                        {"installed", TaskState::Installed},
                                        {"rolled-back", TaskState::RolledBack}};
}

// "refused", "installing", "installed", "rolled-back"
std::string_view task_state_text(TaskState state);

// id and version are none only in a result written for a request that could
// not be read; such a result never reads back, so it answers no request.
struct TaskResult {
    std::optional<std::string> id;
    std::optional<std::string> version;
    TaskState state = TaskState::Refused;
    std::optional<std::string> reason;
    friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// Two-space indented, no final line feed, reason left out when none.
std::string task_result_json(const TaskResult& result);
// Written whole through the atomic writer.
[[nodiscard]] Result<> save_task_result(const TaskResult& result, const std::filesystem::path& path);
// None on every fault: missing, too large, not JSON, a member missing or null.
std::optional<TaskResult> read_task_result(const std::filesystem::path& path);

// <base>/update/result.json
std::filesystem::path task_result_path(const std::filesystem::path& install_root);

}  // namespace tessaline
