/*
 * Carries out one parsed service action against systemd. run_service_command picks the handler by
 * the action's type; install and uninstall run a fixed series of steps, while start, stop and run
 * go to the service_control and service_entry code. The manager, the firewall, the clock and the
 * output stream come in through ServicePlatform, so a caller can replace them. Most steps return a
 * Result, and the first one that fails ends its series with the earlier steps left in place, so
 * their order matters.
 */
#include "service/service_command.hpp"

#include "atomic_file.hpp"
#include "options/service_arguments.hpp"
#include "platform/folders.hpp"
#include "service/data_folder.hpp"
#include "service/firewall_rules.hpp"
#include "service/service_entry.hpp"
#include "tray/take_over.hpp"
#include "service/unit_file.hpp"
#include "update/install_layout.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace tessaline {
namespace {

// Joins the call operators of several lambdas into one visitor for std::visit. No lambda below is
// generic, so an action type without its own lambda does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// For systemctl verbs that take no unit, such as daemon-reload; InstalledService::call would
// append "--" and the unit name. args must hold at least the verb, because front() is read
// unchecked.
Result<> manager_call(platform::ServiceManager& manager, std::vector<std::string> args) {
    const std::string verb = args.front();
    auto exit = manager.systemctl(args, platform::ChildStreams::Inherited);
    if (!exit) return std::unexpected(Error("IO error in systemd call", {exit.error().message()}));
    if (exit->code != 0)
        return std::unexpected(Error("IO error in systemd call", {fmt::format("systemctl {}: exit code: {}", verb, exit->code)}));
    return {};
}

// Writes the unit and has systemd read it again, then chooses whether it
// starts with the machine.
Result<> configure_unit(const InstalledService& service, const ServiceCommandLine& line, bool autostart) {
    auto& manager = service.manager();
    const auto path = installed_unit_path(manager);
    auto text = service_unit_text(line, path);
    // The text is complete before the file is touched, so an error here leaves an installed unit
    // as it was.
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = write_file_atomically(path, *text); !written)
        return std::unexpected(std::move(written.error()).context(fmt::format("cannot write {}", path.string())));
    if (auto reload = manager_call(manager, {"daemon-reload"}); !reload) return reload;
    // disable is called as well, not just skipped: a reinstall without autostart must take back an
    // earlier enable.
    return service.call({autostart ? "enable" : "disable"});
}

// Also works over an existing service: the old one is stopped, its unit replaced and the new one
// started.
Result<> install(bool no_autostart, const std::filesystem::path& program, const RunArgs& args, const ServicePlatform& p) {
    // 1.
    const auto stable = update::stable_program_path(program);
    // 2.
    auto data = prepare_data_folder();
    if (!data) return std::unexpected(std::move(data.error()));
    // 3.
    if (const char* home = std::getenv("HOME"); home && *home) {
        // An unset or empty HOME skips this step. A failure ends the install before the unit is
        // touched.
        if (auto taken = tray::take_over_for_service_install(home, *data); !taken) return taken;
    }
    // 4. and 5.
    const auto config = args.config ? *args.config : *data / ".cncrc";
    const auto log_file = *data / "logs" / "server.log";
    // The unit is given the stable path rather than program, and the firewall rule below is
    // derived from that same path.
    const auto line = service_arguments(stable, args, config, log_file);
    // 6.
    // Without systemd no prompt helps: that cause comes first.
    if (auto running = p.manager.available(); !running) return running;
    if (!p.manager.privileged())
        return std::unexpected(Error("run from an administrator prompt", {"open the service manager", "Permission denied"}));
    // 7.
    InstalledService service(p.manager);
    // Read directly instead of through open_installed_service, which reports a missing unit as an
    // error; here it is the normal first install.
    auto load = service_load_state(p.manager);
    if (!load) return std::unexpected(std::move(load.error()));
    if (*load != "not-found" && !load->empty()) {
        auto state = service.query();
        if (!state) return std::unexpected(std::move(state.error()));
        // systemctl start does nothing to a unit that is already active, so an old server left
        // running would keep its old command line.
        if (*state != ServiceState::Stopped) {
            if (auto stopped = service.call({"stop", "--no-block"}); !stopped) return stopped;
            // --no-block returned as soon as the stop was queued, so the wait is what makes sure
            // the old server has ended. A timeout returns before the new unit is written.
            if (auto waited = wait_for_service_state(service, ServiceState::Stopped, p.clock); !waited) return waited;
        }
    }
    // 7. to 9.: the configuration, description and failure actions are all
    // in the unit.
    if (auto configured = configure_unit(service, line, !no_autostart); !configured) return configured;
    // 10.
    if (auto started = service.call({"start", "--no-block"}); !started) return started;
    // 11.
    add_firewall_rules(p.firewall, firewall_program_path(stable), args.port);
    // 12.
    fmt::print(p.out, "Tessaline runs as a Linux service and {}; logs: {}\n",
               no_autostart ? "starts with `service start`" : "starts with Linux", log_file.string());
    // Success means that systemd took the start request, not that the server answers yet: unlike
    // start_service, nothing here waits for Running.
    return {};
}

Result<> uninstall(const ServicePlatform& p) {
    auto service = open_installed_service(p.manager, ServiceAccess::Change);
    if (!service) return std::unexpected(std::move(service.error()));
    auto state = service->query();
    if (!state) return std::unexpected(std::move(state.error()));
    // The stop is best effort: its result is dropped and not waited for, so a service that will
    // not stop does not block the removal.
    if (*state != ServiceState::Stopped) (void)service->call({"stop", "--no-block"});
    // Deleting the service: no longer started with the machine, its unit
    // gone from systemd.
    if (auto disabled = service->call({"disable"}); !disabled) return disabled;
    const auto path = installed_unit_path(p.manager);
    std::error_code ec;
    // A file that is already gone sets no error, so the removal carries on in that case.
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(Error(fmt::format("cannot remove {}", path.string()), {ec.message()}));
    // Must follow the deletion, since systemd keeps the unit it has loaded until it reads the
    // folder again.
    if (auto reload = manager_call(p.manager, {"daemon-reload"}); !reload) return reload;
    remove_firewall_rules(p.firewall);
    fmt::print(p.out, "Tessaline service removed\n");
    return {};
}

Result<> autostart(bool on, const ServicePlatform& p) {
    if (auto running = p.manager.available(); !running) return running;
    // The service is not opened first, so a missing unit or missing rights show up as an exit code
    // other than 0. Only the start with the machine changes; a running server keeps running.
    auto exit = p.manager.systemctl({on ? "enable" : "disable", "--", std::string(kServiceUnit)}, platform::ChildStreams::Inherited);
    if (!exit) return std::unexpected(std::move(exit.error()));
    if (exit->code != 0) return fail("could not change how the service starts (run from an administrator prompt)");
    return {};
}

}  // namespace

// The clock and the output stream keep their defaults, the steady clock and stdout. The struct
// holds references, so the manager and the firewall must outlive it.
ServicePlatform system_service_platform() {
    return ServicePlatform{platform::system_service_manager(), platform::system_firewall()};
}

Result<> run_service_command(const ServiceAction& action, const std::filesystem::path& program, const RunArgs& args,
                             const ServicePlatform& p) {
    // Start and Stop can block until their wait ends, and Run returns only when the server has
    // ended.
    return std::visit(Overload{
                          [&](const service_action::Install& a) { return install(a.no_autostart, program, args, p); },
                          [&](const service_action::Uninstall&) { return uninstall(p); },
                          [&](const service_action::Start&) { return start_service(p.manager, p.clock); },
                          [&](const service_action::Stop&) { return stop_service(p.manager, p.clock); },
                          [&](const service_action::Autostart& a) { return autostart(a.state == OnOff::On, p); },
                          [&](const service_action::Run&) { return start_service_dispatcher(clone_run_args(args)); },
                      },
                      action);
}

}  // namespace tessaline
