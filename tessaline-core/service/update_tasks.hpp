#pragma once
// The two scheduled tasks through which the server installs its updates,
// "Update" and "Start app" in the task folder \Tessaline: their documents,
// the scripts that register and remove them, and starting one now.

#include "error.hpp"
#include "platform/system_tools.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// "&", "<", ">" and the double quote as entities, in that order.
std::string xml_escape(std::string_view text);

// Fills the task template; every line ends with a line feed.
std::string task_xml(std::string_view description, std::optional<std::string_view> descriptor,
                     const std::vector<std::string>& principal_lines, std::string_view time_limit, int priority,
                     const std::vector<std::string>& action_lines);

// The two documents. A path that is not valid UTF-8 is refused: its
// replacement characters could name another program for a task that runs
// with the highest rights.
[[nodiscard]] Result<std::string> update_task_xml(const std::filesystem::path& core_path);
[[nodiscard]] Result<std::string> start_app_task_xml(const std::filesystem::path& app_path);

std::string register_task_script(std::string_view name, std::string_view xml, int logon_type,
                                 std::optional<std::string_view> descriptor);
[[nodiscard]] Result<std::string> update_tasks_script(const std::filesystem::path& core_path,
                                                      const std::filesystem::path& app_path);
std::string remove_tasks_script();

// schtasks /Run /TN \Tessaline\{name}: "schtasks: {}" when it cannot be
// started, "cannot run the {} task: {}" with its trimmed standard error when
// it fails.
[[nodiscard]] Result<> run_update_task_now(platform::TaskScheduler& scheduler, std::string_view name);

}  // namespace tessaline
