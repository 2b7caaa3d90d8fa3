/*
 * Collects the keys that update signatures are checked against; a built-in text that does not
 * parse adds no key, so the list can be empty.
 */
#include "update/release_settings.hpp"

#include "test_hooks.hpp"

namespace tessaline::update {

TrustedKeys trusted_keys() {
    TrustedKeys trusted;
    if (auto key = parse_trusted_key(builtin_update_key())) trusted.keys.push_back(*key);
    if (auto text = test_update_key_text()) {
        if (auto key = parse_trusted_key(*text)) {
            trusted.keys.push_back(*key);
            trusted.test_key = *text;
        } else {
            trusted.refused_test_key = *text;
        }
    }
    return trusted;
}

}  // namespace tessaline::update
