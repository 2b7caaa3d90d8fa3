#pragma once
// What a run reads before it starts anything: the process's limits, the
// configuration file and the data folder, the pairing state on disk, the TLS
// identity and the server's description made of them. None of these starts a
// task; each writes its own lines to the run's log, so the run calls them in
// the order its lines are read. The records are plain values that the run
// owns and hands on to the builders of server/run_services.hpp. Called on
// the run's coroutine.

#include "error.hpp"
#include "options/run_args.hpp"
#include "pairing/service.hpp"
#include "pairing/state_file.hpp"
#include "state/app_state.hpp"
#include "tls/certificate.hpp"
#include "time_text.hpp"

#include <tessaline/json/value.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

// The process-wide start time, first thing, and as many open files as the
// system allows: every connection holds a descriptor.
void prepare_process();

struct RunSettings {
    std::filesystem::path config_file;    // the path read, whether or not a file is there
    std::optional<json::Value> config;    // none when missing or unusable
    std::filesystem::path data_dir;
    std::optional<std::string> controller{};  // --controller, else the configuration's
};

// Reads the configuration and says which applies; warns of a controller that
// native mode does not drive.
RunSettings read_run_settings(const RunArgs& args);

struct RunPairingState {
    std::filesystem::path path;  // where the pairing service saves it
    pairing::CoreState core;
};

// The pairing state on disk, emptied of every paired device and saved so by
// --reset-pairing.
Result<RunPairingState> load_run_pairing_state(const RunArgs& args, const RunSettings& settings);

// The data folder takes a new file: a folder that holds the state files of
// an earlier run may still be one this user cannot write, and the first
// save would then fail without naming it.
Result<> check_data_folder_writable(const std::filesystem::path& data_dir);

// The TLS identity unless TLS is off (--no-tls, --tls, the configuration,
// else on): loaded, or made anew on the first run and by
// --regenerate-tls-cert.
Result<std::optional<tls::TlsIdentity>> prepare_run_tls(const RunArgs& args, const RunSettings& settings,
                                                        const std::string& computer_name);

// The pairing service, its window opened by --pairing-at-boot once a device
// is paired. Its timers run on `executor`.
std::shared_ptr<pairing::PairingService> start_run_pairing(const RunArgs& args, RunPairingState state,
                                                           WallClock clock, const boost::asio::any_io_executor& executor);

std::shared_ptr<ServerInfo> make_server_info(const RunArgs& args, const RunSettings& settings,
                                             const std::string& computer_name,
                                             const std::optional<tls::TlsIdentity>& identity);

}  // namespace tessaline
