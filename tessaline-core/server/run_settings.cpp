/*
 * Settles what a run needs before its tasks start, from the command line, the configuration file
 * and the data folder. read_run_settings comes first, because its RunSettings supplies the
 * configuration and data folder that the pairing and TLS steps read. The TLS identity then feeds
 * make_server_info, and the loaded pairing state is moved into start_run_pairing. Steps that
 * cannot go on return an error for the caller to stop on, while lesser troubles, such as an
 * unusable configuration or a low file limit, are only logged.
 */
#include "server/run_settings.hpp"

#include "config_file.hpp"
#include "options/paths.hpp"
#include "platform/descriptor_limit.hpp"
#include "pairing/engine.hpp"
#include "platform/platform_name.hpp"
#include "server/host_identity.hpp"
#include "server/run_log.hpp"
#include "trim_trailing_dots.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tessaline {

void prepare_process() {
    // The result is dropped on purpose: the call is made for its effect, and it stands first so
    // that the start time does not include the work below.
    started_at_ms();
    if (auto limit = platform::raise_descriptor_limit(); !limit)
        run_log()->warn("cannot raise the open-file limit: {}", limit.error().message());
    else
        run_log()->debug("open-file limit {}", *limit);
}

RunSettings read_run_settings(const RunArgs& args) {
    const auto& log = run_log();
    auto config_file = config_path(args);
    ConfigFileRead config_read = inspect_config_file(config_file);
    RunSettings settings{
        .config_file = config_file,
        .config = std::move(config_read.config),
        .data_dir = data_dir(args),
    };
    if (config_read.found) {
        log->info("configuration {}", config_file.string());
    } else {
        log->info("configuration {} (there is none: the defaults apply)", config_file.string());
    }
    // The file is there but says nothing: its settings (HTTPS off, say)
    // would otherwise go unheeded without a word.
    if (config_read.unusable)
        log->warn("cannot read the configuration {}: {}; the defaults apply", config_file.string(),
                  *config_read.unusable);
    for (const auto& member : config_read.ignored)
        log->warn("the configuration {}: {}; ignored, its default applies", config_file.string(), member);
    // The command line wins whenever the option is given, even with an empty value. An empty
    // --controller thus hides the configured one and also silences the warning below.
    settings.controller = args.controller ? args.controller : config_controller(settings.config);
    const auto& controller = settings.controller;
    if (args.machine == MachineMode::Native && controller && !controller->empty() &&
        !is_grbl_family_controller(*controller)) {
        const std::string named = args.controller ? fmt::format("--controller {}", *controller)
                                                  : fmt::format("the controller {} of {}", *controller,
                                                                config_file.string());
        log->warn("{} is not driven: the core drives only the Grbl family (Grbl, grblHAL and FluidNC) and speaks "
                  "Grbl to the machine",
                  named);
    }
    return settings;
}

Result<RunPairingState> load_run_pairing_state(const RunArgs& args, const RunSettings& settings) {
    auto path = settings.data_dir / "tessaline-core.json";
    auto core = pairing::load_core_state(path, settings.config);
    if (!core) return std::unexpected(std::move(core.error()).context(fmt::format("reading {}", path.string())));
    // The reset also drops a pairing request still waiting, and is written to disk at once. If
    // that save fails the error is returned, since the old devices would be back at the next
    // start.
    if (args.reset_pairing) {
        run_log()->warn("--reset-pairing: forgetting every paired device");
        core->paired_devices.clear();
        core->pending_pairing_request.reset();
        if (auto saved = pairing::save_pairing_state(path, *core); !saved) return std::unexpected(std::move(saved.error()));
    }
    return RunPairingState{.path = std::move(path), .core = std::move(*core)};
}

Result<> check_data_folder_writable(const std::filesystem::path& data_dir) {
    // An empty path means the current folder; it is spelled out as a dot so that the error text
    // below has a folder to name.
    const auto folder = data_dir.empty() ? std::filesystem::path(".") : data_dir;
    const auto probe = folder / fmt::format(".tessaline-write-check-{}", ::getpid());
    // O_EXCL makes the open fail when the name exists, so no existing file is opened or truncated.
    // The process id in the name keeps two running servers from colliding on it.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, because the formatting below may call functions that overwrite errno.
        const int error = errno;
        // A probe left by a killed run of the same id is no fault of the folder.
        if (error == EEXIST) return {};
        return std::unexpected(Error(fmt::format("the data folder {} cannot be written: make it writable for the user "
                                                 "the server runs as, or choose another with --config (the data "
                                                 "folder is the configuration file's folder)",
                                                 folder.string()),
                                     {std::strerror(error)}));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

Result<std::optional<tls::TlsIdentity>> prepare_run_tls(const RunArgs& args, const RunSettings& settings,
                                                        const std::string& computer_name) {
    const auto& log = run_log();
    // The first match decides: --no-tls, then --tls, then the configuration, else on. With both
    // options given, TLS is off.
    bool tls_on = true;
    if (args.no_tls)
        tls_on = false;
    else if (args.tls)
        tls_on = true;
    else if (auto enabled = config_tls_enabled(settings.config))
        tls_on = *enabled;

    if (!tls_on) {
        log->warn("TLS disabled: pairing tokens and G-code travel in clear text on the network");
        // An empty identity is a success, not an error: it tells the later steps to serve plain
        // HTTP.
        return std::optional<tls::TlsIdentity>();
    }
    auto paths = tls::tls_file_paths(settings.data_dir);
    // Removal must come before the load below, which makes a new certificate only when it finds
    // none to use. A failed removal ends the step, so the old certificate is not silently kept.
    if (args.regenerate_tls_cert) {
        log->warn("--regenerate-tls-cert: paired devices must pair again");
        if (auto removed = tls::remove_certificate_files(paths); !removed) return std::unexpected(std::move(removed.error()));
    }
    auto loaded = tls::load_or_generate_certificate(paths, computer_name, local_addresses());
    if (!loaded) return std::unexpected(std::move(loaded.error()).context("TLS certificate"));
    std::optional<tls::TlsIdentity> identity = std::move(*loaded);
    log->info("TLS enabled ({} certificate), fingerprint sha256:{}", identity->generated ? "new" : "existing",
              identity->fingerprint);
    auto now = wall_clock_ms();
    // Rounds milliseconds down to whole seconds, also before 1970, where plain division would
    // round towards zero: 1999 gives 1, -1 gives -1 and -1001 gives -2.
    std::int64_t now_s = now >= 0 ? now / 1000 : -((-now + 999) / 1000);
    // Whole days, cut towards zero: 2591999 seconds left give 29 and a warning, 2592000 give 30
    // and none. An expired certificate gives zero or less, so it is warned of too, but the run
    // goes on.
    std::int64_t days_left = (identity->not_after - now_s) / 86400;
    if (days_left < 30)
        log->warn("TLS certificate expires in {} days: restart with --regenerate-tls-cert, then pair devices again",
                  days_left);
    return identity;
}

std::shared_ptr<pairing::PairingService> start_run_pairing(const RunArgs& args, RunPairingState state,
                                                           WallClock clock, const boost::asio::any_io_executor& executor) {
    auto pairing = pairing::start_pairing(std::move(state.core), std::move(state.path), std::move(clock), executor);
    // The window is opened through change, which hands the function the service's state and the
    // current time, rather than by touching the state directly.
    if (args.pairing_at_boot)
        pairing->change([](pairing::PairingState& s, std::int64_t now) { pairing::open_pairing_window_at_boot(s, now); });
    return pairing;
}

std::shared_ptr<ServerInfo> make_server_info(const RunArgs& args, const RunSettings& settings,
                                             const std::string& computer_name,
                                             const std::optional<tls::TlsIdentity>& identity) {
    auto info = std::make_shared<ServerInfo>();
    if (settings.controller) info->controller = *settings.controller;
    info->host_name = trim_trailing_dots(computer_name);
    // Without TLS the fingerprint and the expiry keep their defaults. The expiry is turned from
    // seconds into milliseconds, so 1700000000 becomes 1700000000000.
    if (identity) {
        info->tls_fingerprint = identity->fingerprint;
        info->tls_expires_at = identity->not_after * 1000;
    }
    info->platform = std::string(platform::platform_name());
    info->pairing_at_boot = args.pairing_at_boot;
    return info;
}

}  // namespace tessaline
