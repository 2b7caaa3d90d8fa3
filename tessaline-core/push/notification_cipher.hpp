#pragma once
// End-to-end encryption of a push notification for one phone: AES-256-GCM
// under the phone's own key, a fresh random nonce on every call, and the
// result as standard base64 of nonce ‖ ciphertext ‖ tag, the form the phone
// app reads. The relay sees only that text.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::push {

// The ciphertext text, or none when the key text is not 32 bytes in padded
// standard base64 or the random source or the cipher fails. Keeps no state;
// safe from any thread.
std::optional<std::string> encrypt_notification(std::string_view key_text, std::string_view plaintext);

}  // namespace tessaline::push
