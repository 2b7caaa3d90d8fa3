/*
 * Reads the settings of a test run from environment variables when TESSALINE_TEST_HOOKS is
 * defined, and otherwise compiles the same functions as constants that never look at the
 * environment. Two helpers do the reading: one fetches a text, the other builds on it to parse a
 * time. No value is cached, so a variable is looked up again on every call.
 */
#include "test_hooks.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tessaline {
namespace {

// An empty variable counts as unset. The text is copied because a later change to the environment
// may invalidate the pointer from getenv. Builds without the hooks call neither helper, hence
// maybe_unused.
[[maybe_unused]] std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A whole number of milliseconds above 0; none for anything else.
[[maybe_unused]] std::optional<std::chrono::milliseconds> milliseconds_variable(const char* name) {
    auto text = variable(name);
    if (!text) return std::nullopt;
    unsigned long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    // Parsing stops at the first character that is no digit, so the end check turns down trailing
    // text: "250" gives 250 ms, "250ms" gives none. A sign or an overflow sets `ec`.
    if (ec != std::errc() || end != text->data() + text->size() || ms == 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

#if defined(TESSALINE_TEST_HOOKS)

bool test_hooks_built() { return true; }

Result<std::optional<std::string>> test_trust_root_pem() {
    auto path = variable("TESSALINE_TEST_TRUST_ROOT");
    if (!path) return std::optional<std::string>();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("cannot read TESSALINE_TEST_TRUST_ROOT " + *path);
    // The bytes are passed on as read, so an empty file gives an empty string and not none.
    return std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::optional<std::string> test_update_key_text() { return variable("TESSALINE_TEST_UPDATE_KEY"); }

std::optional<std::string> test_ipc_dir() { return variable("TESSALINE_TEST_IPC_DIR"); }

std::optional<std::chrono::milliseconds> test_head_time_limit() {
    return milliseconds_variable("TESSALINE_TEST_HEAD_TIME_LIMIT_MS");
}

std::optional<std::chrono::milliseconds> test_run_report_interval() {
    return milliseconds_variable("TESSALINE_TEST_RUN_REPORT_MS");
}

std::optional<std::chrono::milliseconds> test_stall_time() { return milliseconds_variable("TESSALINE_TEST_STALL_MS"); }

std::optional<std::chrono::milliseconds> test_fetch_time_limit() {
    return milliseconds_variable("TESSALINE_TEST_FETCH_TIME_LIMIT_MS");
}

#else

bool test_hooks_built() { return false; }
Result<std::optional<std::string>> test_trust_root_pem() { return std::optional<std::string>(); }
std::optional<std::string> test_update_key_text() { return std::nullopt; }
std::optional<std::string> test_ipc_dir() { return std::nullopt; }
std::optional<std::chrono::milliseconds> test_head_time_limit() { return std::nullopt; }
std::optional<std::chrono::milliseconds> test_run_report_interval() { return std::nullopt; }
std::optional<std::chrono::milliseconds> test_stall_time() { return std::nullopt; }
std::optional<std::chrono::milliseconds> test_fetch_time_limit() { return std::nullopt; }

#endif

}  // namespace tessaline
