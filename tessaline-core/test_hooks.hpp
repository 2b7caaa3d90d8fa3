#pragma once
// Seams that exist only in builds made for the tests (the CMake option
// TESSALINE_TEST_HOOKS, off in an installable build): the tests run their own
// HTTPS servers and sign their own releases. An installable build has no way
// at run time to add a trusted root or signing key.

#include "error.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tessaline {

// Whether this build honours the variables below, and those of the service
// manager (TESSALINE_TEST_SYSTEMCTL, TESSALINE_TEST_UNIT_DIR: another
// systemctl and unit folder, so that tests never reach the real systemd).
bool test_hooks_built();

// TESSALINE_TEST_TRUST_ROOT: the path of a PEM file whose certificates the
// outgoing HTTPS clients trust beside the built-in roots. None when the build
// has no hooks or the variable is unset; an error when the file is unreadable.
Result<std::optional<std::string>> test_trust_root_pem();

// TESSALINE_TEST_UPDATE_KEY: a signing key (64 hexadecimal digits) that the
// updater trusts after its built-in one. The text as given; none when the
// build has no hooks or the variable is unset.
std::optional<std::string> test_update_key_text();

// TESSALINE_TEST_IPC_DIR: the folder that holds the tray programs' quit
// event in place of /dev/shm, so that a test never asks the real tray
// programs of this computer to quit.
std::optional<std::string> test_ipc_dir();

// TESSALINE_TEST_HEAD_TIME_LIMIT_MS: how long a connection may take over its
// TLS handshake and request head, in place of 30 s (its idle time-out is four
// times as long), so that a test of slow clients need not wait half a minute.
std::optional<std::chrono::milliseconds> test_head_time_limit();

// TESSALINE_TEST_RUN_REPORT_MS and TESSALINE_TEST_STALL_MS: how often a
// running program's progress is logged, in place of once a minute, and how
// long a controller may answer nothing while it reports Run without moving
// before the apps are told, in place of 10 s, so that a test need not wait.
std::optional<std::chrono::milliseconds> test_run_report_interval();
std::optional<std::chrono::milliseconds> test_stall_time();

// TESSALINE_TEST_FETCH_TIME_LIMIT_MS: how long a small document of the
// update server may take whole, and a download to move its share, in place
// of 60 s, so that a test of a trickling server need not wait a minute.
std::optional<std::chrono::milliseconds> test_fetch_time_limit();

}  // namespace tessaline
