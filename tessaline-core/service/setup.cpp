/*
 * Sets up and removes what the desktop app needs on the machine: the shared data folder, its
 * firewall rules and the update tasks. Setup goes in that order and stops early where the system
 * has no scheduler or the install is not a managed one, while removal leaves the data folder
 * alone. Apart from that, running_server_busy_message asks local server processes over HTTP
 * whether they are busy, and check_server_busy ends the process if one is.
 */
#include "service/setup.hpp"

#include "http/local_client.hpp"
#include "logging/log_record.hpp"
#include "platform/processes.hpp"
#include "service/data_folder.hpp"
#include "service/firewall_rules.hpp"
#include "service/install_processes.hpp"
#include "service/powershell.hpp"
#include "service/update_tasks.hpp"
#include "update/install_layout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fmt/format.h>
#include <cstdlib>

namespace tessaline {
namespace {

constexpr std::string_view kCoreName = "tessaline-core";
constexpr std::string_view kAppName = "tessaline-app";

// Swaps the last path component: "/opt/t/tessaline-core" with "tessaline-app" gives
// "/opt/t/tessaline-app". Whether that file exists is not checked.
std::filesystem::path beside(const std::filesystem::path& program, std::string_view name) {
    auto path = program;
    path.replace_filename(name);
    return path;
}

}  // namespace

SetupPlatform system_setup_platform() { return {platform::system_firewall(), platform::system_task_scheduler()}; }

Result<> run_setup_command(const std::filesystem::path& program, bool remove, const SetupPlatform& p) {
    if (remove) {
        remove_firewall_rules(p.firewall);
        // The script's result is dropped, so a failure to remove the tasks does not fail the
        // removal.
        if (p.scheduler.available()) (void)run_powershell(p.scheduler, remove_tasks_script());
        return {};
    }

    if (auto data = prepare_data_folder(); !data) return std::unexpected(std::move(data.error()));
    // The desktop app serves on the default port.
    add_firewall_rules(p.firewall, firewall_program_path(beside(program, kAppName)), 8000);
    // Having no scheduler is not an error: the folder and the rules are enough.
    if (!p.scheduler.available()) return {};

    const auto core_path = update::stable_program_path(program);
    // Only a managed install gets update tasks; any other ends here with success.
    if (!update::locate_install(core_path).is_managed()) return {};
    auto script = update_tasks_script(core_path, beside(core_path, kAppName));
    if (!script) return std::unexpected(std::move(script.error()).context("could not register the update tasks"));
    if (auto ran = run_powershell(p.scheduler, *script); !ran)
        return std::unexpected(std::move(ran.error()).context("could not register the update tasks"));
    return {};
}

// Worded from what the platform supports and whether the folder exists, not from the results of a
// removal, since run_setup_command does not report them.
std::string setup_removal_text(const SetupPlatform& p, const std::filesystem::path& data) {
    std::string text = p.firewall.binds_rules_to_programs()
                           ? "Removed the firewall rules of the desktop app.\n"
                           : "No firewall rule to remove: this system's firewall has none for the desktop app.\n";
    text += p.scheduler.available() ? "Removed the update tasks.\n"
                                    : "No update task to remove: this system schedules none.\n";
    std::error_code error;
    // The error_code overload keeps a failed lookup from throwing.
    if (std::filesystem::exists(data, error)) {
        text += fmt::format("Left the shared data folder {} as it is: it holds its users' settings, paired devices, "
                            "programs and run history; remove it yourself once nobody needs them (sudo rm -r {}).\n",
                            data.string(), data.string());
    } else {
        text += fmt::format("No shared data folder to leave: {} is not there.\n", data.string());
    }
    return text;
}

// Tries each listening port of each process with either name and returns the first busy message.
// An error means that asking threw an exception; an empty optional means that no server reported
// being busy.
Result<std::optional<std::string>> running_server_busy_message() {
    boost::asio::io_context io;
    for (auto id : processes_named({std::string(kCoreName), std::string(kAppName)})) {
        for (auto port : platform::listening_ports_of_process(id)) {
            auto asked = boost::asio::co_spawn(io, local_request_with_timeout(port, "GET", "/api/update/local"),
                                               boost::asio::use_future);
            // A context that has run out of work stays stopped. Without the restart, the second
            // request's run would return at once and get would block forever.
            io.restart();
            Result<LocalJsonAnswer> answer;
            try {
                // Runs until the request has finished, so get has its answer ready; get also
                // rethrows what the coroutine threw.
                io.run();
                answer = asked.get();
            } catch (const std::exception& e) {
                return fail(fmt::format("cannot ask the running server: {}", e.what()));
            }
            // A port that fails or answers outside 200 to 299, such as with 404, is passed over,
            // because the process may listen on others.
            if (!answer || answer->status < 200 || answer->status > 299) continue;
            if (auto message = busy_message_from_answer(answer->body)) return message;
        }
    }
    return std::optional<std::string>();
}

Result<> check_server_busy() {
    auto message = running_server_busy_message();
    if (!message) return std::unexpected(std::move(message.error()));
    // Two levels: the Result says whether the asking worked, the optional inside it whether a
    // server is busy.
    if (!*message) return {};
    // The text comes from whatever local process is named like the server.
    std::fputs((escape_log_text(**message) + "\n").c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush the streams, hence the flushes
    // above. The caller gets control back only when no server is busy or the asking failed.
    std::_Exit(3);
}

}  // namespace tessaline
