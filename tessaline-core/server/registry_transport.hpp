#pragma once
// The registry push's way to the driver: a driver client of the push's own,
// beside the one the proxy forwards the apps' requests with.

#include "driver/registry_sync.hpp"
#include "http/driver_client.hpp"

#include <chrono>
#include <memory>

namespace tessaline {

// PUT http://127.0.0.1:{port}/internal/pairing with the JSON body and the
// core key; `deadline` bounds the exchange up to the answer's head, whose
// body is never read.
RegistryTransport driver_registry_transport(std::shared_ptr<http::DriverClient> client,
                                            std::chrono::milliseconds deadline = kRegistryDeadline);

}  // namespace tessaline
