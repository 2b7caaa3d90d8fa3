#pragma once
// The release settings compiled into this build, and the trusted keys that
// follow from them.

#include "update/manifest.hpp"

#include <string_view>
#include <vector>

namespace tessaline::update {

// The base address of the update server.
std::string_view builtin_update_url();
// The trusted signing key, 64 hex digits.
std::string_view builtin_update_key();

struct TrustedKeys {
    std::vector<TrustedKey> keys;
    // Test builds only: the key that TESSALINE_TEST_UPDATE_KEY added, for
    // the start-up warning; or the text that was refused.
    std::optional<std::string> test_key;
    std::optional<std::string> refused_test_key;
};

// The built-in key, then in a test-hooks build the test key.
TrustedKeys trusted_keys();

}  // namespace tessaline::update
