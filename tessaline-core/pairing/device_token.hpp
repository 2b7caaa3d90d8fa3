#pragma once
// Device tokens: compact JWS (HS256) under the pairing secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::pairing {

// The token of a paired device: {"alg":"HS256","typ":"JWT"} and the claims
// {"deviceId","deviceName","iat"}, signed with the secret's bytes.
std::string issue_device_token(std::string_view secret, std::string_view device_id, std::string_view device_name,
                               std::int64_t issued_at_seconds);

// The token's deviceId when its form, algorithm, signature and any exp/nbf
// pass; nothing otherwise, never why.
std::optional<std::string> verify_device_token(std::string_view secret, std::string_view token,
                                               std::int64_t now_seconds);

}  // namespace tessaline::pairing
