#pragma once
// The push relays reached over the outgoing HTTPS client: one POST with a
// deadline of 10 s for sending, waiting and reading the whole answer, no
// redirect followed, and at most 64 KiB of an answer read.

#include "http/https_client.hpp"
#include "push/relay_request.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace tessaline::http {

inline constexpr std::chrono::seconds kRelayDeadline{10};
inline constexpr std::size_t kRelayAnswerLimit = 64 * 1024;

push::RelayTransport relay_transport(std::shared_ptr<HttpClient> client,
                                     std::chrono::milliseconds deadline = kRelayDeadline);

}  // namespace tessaline::http
