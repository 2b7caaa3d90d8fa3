/*
 * Answers one install request from start to recorded result. run_update_task finds the install and
 * fills TaskServices, through which the process search, the ports, the service manager and the
 * apply step are reached. apply_windows_install prepares the release, gets a running server's
 * consent and applies the plan, and returns a refusal or an applied result. answer_update_request
 * turns that into the log line, the final result file, the folder clean-up and the command's own
 * result.
 */
#include "service/update_task.hpp"

#include "build_version.hpp"
#include "http/local_client.hpp"
#include "service/system_integration.hpp"
#include "logging/logging.hpp"
#include "platform/processes.hpp"
#include "platform/program_path.hpp"
#include "service/data_folder.hpp"
#include "service/install_processes.hpp"
#include "service/restart_programs.hpp"
#include "service/service_control.hpp"
#include "service/update_apply.hpp"
#include "server/server_runtime.hpp"
#include "state/app_state.hpp"
#include "update/install_layout.hpp"
#include "update/release_settings.hpp"

#include <fmt/format.h>

namespace tessaline {

namespace fs = std::filesystem;

namespace {

// The list is static, so the reference handed out stays valid for the life of the process.
const std::vector<std::string>& server_program_names() {
    static const std::vector<std::string> names{"tessaline-app", "tessaline-core"};
    return names;
}

// Whether current resolves to folder; false also when either cannot be
// resolved.
bool current_names(const fs::path& install_root, const fs::path& folder) {
    std::error_code ec;
    bool same = fs::equivalent(install_root / "current", folder, ec);
    return !ec && same;
}

}  // namespace

update::Plan build_task_plan(const TaskContext& context, const StagedRelease& release, bool service_running,
                             std::uint32_t pid, std::uint16_t port) {
    update::Plan plan;
    plan.from_version = release.from_version;
    plan.to_version = release.to_version;
    // The version expected after the restart is that of the program which will answer: the core
    // under a running service, otherwise the app. It can differ from the release's version: if
    // 2.0.0 leaves the core at 1.9.0 and the service runs, 1.9.0 is expected. Only a component
    // missing from the set falls back to the release's version.
    const auto kind = service_running ? update::ComponentKind::Core : update::ComponentKind::App;
    auto expected = release.components.find(kind);
    plan.expected_core_version = expected != release.components.end() ? expected->second : release.to_version;
    // The targets are relative, so they are read from the folder that holds the link, the install
    // root. The old target goes along with the new one, so the plan also names the way back.
    plan.switch_.links = {{context.install_root / "current", fs::path("versions") / release.from_version,
                           fs::path("versions") / release.to_version}};
    plan.strategy = update::WindowsTaskStrategy{std::string(service_running ? kServiceName : kStartAppTaskPath)};
    plan.pid = pid;
    plan.health_port = port;
    // The same file in which prepare_staged_release looks up earlier failures.
    plan.settings_file = update_settings_path(context.install_root);
    plan.log_file = context.install_root / "update" / "update-apply.log";
    plan.timings = update::ApplyTimings{};
    return plan;
}

void write_task_result(const fs::path& install_root, const std::optional<std::string>& id,
                       const std::optional<std::string>& version, TaskState state, std::optional<std::string> reason) {
    const fs::path path = task_result_path(install_root);
    // A result that cannot be saved is only logged, so it does not change the outcome the caller
    // goes on to return.
    if (auto saved = save_task_result({id, version, state, std::move(reason)}, path); !saved)
        update_platform_log()->error("cannot write {}: {}", path.string(), saved.error().message());
}

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<TaskOutcome> apply_windows_install(std::expected<InstallRequest, std::string> request,
                                                          const TaskContext& context, const TaskServices& services) {
    // A request that could not be read still comes this far, so that it is logged and recorded in
    // the same way as the other refusals.
    if (!request) co_return TaskRefusal{request.error()};
    update_platform_log()->info("asked to install {}", request->version);

    const auto servers = services.install_processes(context.install_root, server_program_names());
    if (servers.empty()) co_return TaskRefusal{"no server runs from this install, so none asked for an update"};
    // Read before the apply step, because it chooses both what the plan restarts and which
    // component's version is expected.
    const bool service_running = service_is_running(*services.services);

    auto release = prepare_staged_release(context, *request);
    if (!release) co_return TaskRefusal{release.error()};

    // This text stands only when no port gives a usable answer. A server that answers but does not
    // agree replaces it, so with one silent port and one refusal the refusal is reported, and of
    // several refusals the last.
    std::string reason = "the running server did not answer";
    std::optional<std::pair<std::uint32_t, std::uint16_t>> grant;
    // The servers are asked only once the release is ready, so none agrees to hand over for an
    // update that then fails its checks. One process may listen on several ports, so a port
    // without a 2xx answer is passed over, not taken as a refusal.
    for (auto pid : servers) {
        for (auto port : services.listening_ports(pid)) {
            auto answer = co_await local_request_with_timeout(port, "GET", "/api/update/local");
            if (!answer || answer->status < 200 || answer->status > 299) continue;
            if (auto checked = check_handover_answer(answer->body, request->version); !checked) {
                reason = checked.error().message();
                continue;
            }
            // The process and the port are kept as a pair, since the plan needs both from the same
            // server. The break leaves only the loop over ports; the test after it ends the outer
            // loop.
            grant = {pid, port};
            break;
        }
        if (grant) break;
    }
    // Without consent the prepared folder is removed again; current has not been switched to it
    // yet. A failed removal is ignored so that the refusal keeps its own reason.
    if (!grant) {
        std::error_code ignored;
        fs::remove_all(release->version_folder, ignored);
        co_return TaskRefusal{std::move(reason)};
    }

    // Written before the apply step begins, so the request shows as under way in the meantime.
    // answer_update_request writes the final state to the same path.
    write_task_result(context.install_root, request->id, request->version, TaskState::Installing, std::nullopt);
    auto plan = build_task_plan(context, *release, service_running, grant->first, grant->second);
    auto applied = co_await services.apply(std::move(plan));
    co_return TaskApplied{std::move(applied), release->from_version, release->to_version, release->version_folder};
}
#pragma GCC diagnostic pop

Result<> answer_update_request(const TaskContext& context, const TaskServices& services) {
    auto request = read_install_request(context.data_folder / "update" / "staging");
    // Both are copied out now because the request is moved into the coroutine below, yet the
    // result file needs them afterwards. They stay empty when the request could not be read.
    std::optional<std::string> id;
    std::optional<std::string> version;
    if (request) {
        id = request->id;
        version = request->version;
    }

    // Only a placeholder: the coroutine assigns the real outcome, which is read once the runtime
    // has ended without an error.
    TaskOutcome outcome = TaskRefusal{};
    auto ran = block_on_server_runtime([&](boost::asio::io_context&) -> boost::asio::awaitable<Result<>> {
        outcome = co_await apply_windows_install(std::move(request), context, services);
        co_return Result<>{};
    });
    // No result: the waiting server gives up on its own.
    if (!ran) return ran;

    if (const auto* refused = std::get_if<TaskRefusal>(&outcome)) {
        update_platform_log()->warn("update refused: {}", refused->reason);
        write_task_result(context.install_root, id, version, TaskState::Refused, refused->reason);
        return fail(refused->reason);
    }
    const auto& applied = std::get<TaskApplied>(outcome);
    // The result of pruning is dropped on purpose: the new version is already in use, and old
    // folders left behind do not make the update a failure.
    if (applied.answer.kind == update::ApplyResult::Kind::Kept) {
        (void)update::prune_versions(context.install_root / "versions", applied.to_version, applied.from_version);
        write_task_result(context.install_root, id, version, TaskState::Installed, std::nullopt);
        return {};
    }
    // A switch back that failed leaves current on the new folder: removing it
    // would leave the install on a version that is gone.
    if (!current_names(context.install_root, applied.version_folder)) {
        std::error_code ignored;
        fs::remove_all(applied.version_folder, ignored);
    }
    write_task_result(context.install_root, id, version, TaskState::RolledBack, applied.answer.reason);
    return fail(applied.answer.reason);
}

// The install of the running program, its update folder and its log file
// update-apply.log, then the request answered on this system.
Result<> run_update_task() {
    auto program = platform::current_exe();
    if (!program) return std::unexpected(std::move(program.error()));
    auto root = update::locate_install(*program).root();
    if (!root) return fail("the update task runs from an install");

    // A processor no release is built for must never get another's programs.
    auto platform = update::build_release_platform();
    if (!platform) return fail("unsupported platform");
    TaskContext context{*root, shared_data_folder(), update::trusted_keys().keys, std::string(kVersion), *platform};
    std::error_code ec;
    // The folder has to exist before logging opens its file in it. Failures up to this point reach
    // only the caller, not the log.
    fs::create_directories(*root / "update", ec);
    if (ec) return fail(ec.message());
    init_logging(0, *root / "update" / "update-apply.log");

    TaskServices services;
    services.services = &platform::system_service_manager();
    services.install_processes = [](const fs::path& install, const std::vector<std::string>& names) {
        return find_install_processes(install, names);
    };
    services.listening_ports = [](std::uint32_t pid) { return platform::listening_ports_of_process(pid); };
    const TaskRestartHandler handler(RestartLayer::system());
    const update::HealthRequest health = [](std::uint16_t port) { return request_health(port); };
    // The handler and the health function are captured by reference, so both must outlive the call
    // to answer_update_request, which runs the coroutine to its end before it returns. The plan is
    // taken by value, so it lives in this coroutine's frame while apply_plan works on it.
    services.apply = [&handler, &health](update::Plan plan) -> boost::asio::awaitable<update::ApplyResult> {
        co_return co_await update::apply_plan(plan, handler, health);
    };
    return answer_update_request(context, services);
}

}  // namespace tessaline
