/*
 * Builds the XML documents of two scheduled tasks, wraps them in PowerShell scripts that register
 * or remove them, and starts a task through schtasks. A path is checked as UTF-8, escaped, placed
 * in the shared XML template and then embedded in a literal PowerShell string. Each stage relies
 * on the one before: the template inserts its arguments unescaped, and the script relies on the
 * document ending in a line feed. Building the texts changes nothing on the system.
 */
#include "service/update_tasks.hpp"

#include "options/run_args.hpp"
#include "utf8_text.hpp"

#include <fmt/format.h>

namespace tessaline {
namespace {

// A protected access list in Windows' descriptor language: full access for SYSTEM and
// administrators, read and execute for ordinary users, which lets them start the task but not
// change it.
constexpr std::string_view kUpdateDescriptor = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)";

// The raw bytes are refused and not repaired; only the error text shows a repaired form, so that
// it can be printed.
Result<std::string> path_text(const std::filesystem::path& path) {
    const std::string bytes = path.string();
    if (!is_utf8(bytes)) return fail(fmt::format("{} is not valid UTF-8", to_valid_utf8(bytes)));
    return bytes;
}

// Text of nothing but white space gives an empty view. For " a b\n" the first kept index is 1 and
// the last is 3, so three characters remain.
std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// Each input character is looked at once, so an ampersand that belongs to a new entity is not
// escaped again: "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Inserts every argument as it stands, so callers must escape anything that can hold markup.
// Without a descriptor the element is left out altogether.
std::string task_xml(std::string_view description, std::optional<std::string_view> descriptor,
                     const std::vector<std::string>& principal_lines, std::string_view time_limit, int priority,
                     const std::vector<std::string>& action_lines) {
    std::string xml;
    const auto line = [&](int indent, std::string_view text) {
        xml.append(static_cast<std::size_t>(indent), ' ');
        xml += text;
        xml += '\n';
    };
    line(0, R"(<?xml version="1.0" encoding="UTF-16"?>)");
    line(0, R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)");
    line(2, "<RegistrationInfo>");
    line(4, "<Author>Tessaline</Author>");
    line(4, fmt::format("<Description>{}</Description>", description));
    if (descriptor) line(4, fmt::format("<SecurityDescriptor>{}</SecurityDescriptor>", *descriptor));
    line(2, "</RegistrationInfo>");
    line(2, "<Principals>");
    line(4, R"(<Principal id="Author">)");
    for (const auto& principal : principal_lines) line(6, principal);
    line(4, "</Principal>");
    line(2, "</Principals>");
    line(2, "<Settings>");
    // A start while the task is already running is ignored, so two runs of the same task never
    // overlap.
    line(4, "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>");
    line(4, "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>");
    line(4, "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>");
    line(4, "<AllowHardTerminate>true</AllowHardTerminate>");
    line(4, "<StartWhenAvailable>false</StartWhenAvailable>");
    line(4, "<AllowStartOnDemand>true</AllowStartOnDemand>");
    line(4, "<Enabled>true</Enabled>");
    line(4, "<Hidden>false</Hidden>");
    line(4, fmt::format("<ExecutionTimeLimit>{}</ExecutionTimeLimit>", time_limit));
    line(4, fmt::format("<Priority>{}</Priority>", priority));
    line(2, "</Settings>");
    line(2, R"(<Actions Context="Author">)");
    line(4, "<Exec>");
    for (const auto& action : action_lines) line(6, action);
    line(4, "</Exec>");
    line(2, "</Actions>");
    line(0, "</Task>");
    return xml;
}

// Runs as the local system account, S-1-5-18, with a limit of 30 minutes. The path is the one
// variable part and is escaped: a folder named A&B appears as A&amp;B.
Result<std::string> update_task_xml(const std::filesystem::path& core_path) {
    auto core = path_text(core_path);
    if (!core) return std::unexpected(std::move(core.error()));
    return task_xml("Installs a verified Tessaline Server update.", kUpdateDescriptor,
                    {"<UserId>S-1-5-18</UserId>", "<RunLevel>HighestAvailable</RunLevel>"}, "PT30M", 5,
                    {fmt::format("<Command>{}</Command>", xml_escape(*core)),
                     "<Arguments>update-apply --windows-task</Arguments>"});
}

// Runs for the Users group with the token of the person logged on and with ordinary rights, so the
// app does not inherit the update's elevation. PT0S means no time limit, as the app is to keep
// running.
Result<std::string> start_app_task_xml(const std::filesystem::path& app_path) {
    auto app = path_text(app_path);
    if (!app) return std::unexpected(std::move(app.error()));
    return task_xml("Starts Tessaline Server again after an update.", std::nullopt,
                    {"<GroupId>S-1-5-32-545</GroupId>", "<LogonType>InteractiveToken</LogonType>",
                     "<RunLevel>LeastPrivilege</RunLevel>"},
                    "PT0S", 4, {fmt::format("<Command>{}</Command>", xml_escape(*app))});
}

// The single-quoted here-string keeps PowerShell from expanding a dollar sign in a path. Its
// closing mark must begin a line, so xml must end in a line feed, as task_xml's does. Name and
// descriptor go between plain single quotes and must contain none.
std::string register_task_script(std::string_view name, std::string_view xml, int logon_type,
                                 std::optional<std::string_view> descriptor) {
    return fmt::format("$xml = @'\n{}'@\n[void]$folder.RegisterTask('{}', $xml, 6, $null, $null, {}, {})\n", xml, name,
                       logon_type, descriptor ? fmt::format("'{}'", *descriptor) : std::string("$null"));
}

// Both documents are made before any script text, so a bad path gives an error and no half script.
// The opening lines set $folder, which the registrations use, and let the first failure stop the
// script.
Result<std::string> update_tasks_script(const std::filesystem::path& core_path, const std::filesystem::path& app_path) {
    auto update = update_task_xml(core_path);
    if (!update) return std::unexpected(std::move(update.error()));
    auto start_app = start_app_task_xml(app_path);
    if (!start_app) return std::unexpected(std::move(start_app.error()));
    return std::string("$ErrorActionPreference = 'Stop'\n"
                       "$service = New-Object -ComObject Schedule.Service\n"
                       "$service.Connect()\n"
                       "$root = $service.GetFolder('\\')\n"
                       "try { $folder = $root.GetFolder('Tessaline') } catch { $folder = $root.CreateFolder('Tessaline') }\n") +
           register_task_script("Update", *update, 5, kUpdateDescriptor) +
           register_task_script("Start app", *start_app, 4, std::nullopt);
}

// Each task has its own try, so a missing one does not keep the other from being deleted. The
// folder goes last, once its tasks are gone, and running the script again does no harm.
std::string remove_tasks_script() {
    return "$service = New-Object -ComObject Schedule.Service\n"
           "$service.Connect()\n"
           "try {\n"
           "$folder = $service.GetFolder('\\Tessaline')\n"
           "foreach ($name in @('Update', 'Start app')) { try { $folder.DeleteTask($name, 0) } catch {} }\n"
           "$service.GetFolder('\\').DeleteFolder('Tessaline', 0)\n"
           "} catch {}\n";
}

Result<> run_update_task_now(platform::TaskScheduler& scheduler, std::string_view name) {
    auto exit = scheduler.schtasks({"/Run", "/TN", fmt::format("\\Tessaline\\{}", name)});
    if (!exit) {
        // The layer's own text already names the tool.
        std::string text = exit.error().message();
        if (!text.starts_with("schtasks: ")) text = fmt::format("schtasks: {}", text);
        return fail(std::move(text));
    }
    // A zero exit code says that the task was started, not how its work ended; that answer has to
    // come another way.
    if (exit->code != 0)
        return fail(fmt::format("cannot run the {} task: {}", name, trim_white_space(to_valid_utf8(exit->captured))));
    return {};
}

}  // namespace tessaline
