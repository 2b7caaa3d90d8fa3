#include "test_hooks.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tessaline {
namespace {

[[maybe_unused]] std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

#if defined(TESSALINE_TEST_HOOKS)

bool test_hooks_built() { return true; }

Result<std::optional<std::string>> test_trust_root_pem() {
    auto path = variable("TESSALINE_TEST_TRUST_ROOT");
    if (!path) return std::optional<std::string>();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("cannot read TESSALINE_TEST_TRUST_ROOT " + *path);
    return std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::optional<std::string> test_update_key_text() { return variable("TESSALINE_TEST_UPDATE_KEY"); }

std::optional<std::string> test_ipc_dir() { return variable("TESSALINE_TEST_IPC_DIR"); }

#else

bool test_hooks_built() { return false; }
Result<std::optional<std::string>> test_trust_root_pem() { return std::optional<std::string>(); }
std::optional<std::string> test_update_key_text() { return std::nullopt; }
std::optional<std::string> test_ipc_dir() { return std::nullopt; }

#endif

}  // namespace tessaline
