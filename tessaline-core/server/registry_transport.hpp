#pragma once
// The registry push's way to the driver: a plain HTTP client of its own on
// the loopback address.

#include "driver/registry_sync.hpp"

#include <chrono>

namespace tessaline {

// PUT http://127.0.0.1:{port}/internal/pairing with the JSON body and the
// core key; `deadline` bounds the exchange up to the answer's head, whose
// body is never read.
RegistryTransport driver_registry_transport(std::chrono::milliseconds deadline = kRegistryDeadline);

}  // namespace tessaline
