#pragma once
// Keeps the apps' sockets in step with the pairing state: the watch task turns
// each change of the pairing state into a PairingChanged for the service,
// which then closes the sockets of devices no longer paired and offers a
// waiting pairing request to the apps (every app once per request, and each
// app that connects while it waits).

#include "native/service/service_handle.hpp"
#include "pairing/service.hpp"
#include "runtime/task.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::native {

// Ends on the shutdown signal, or when the pairing state is gone.
asio::awaitable<void> pairing_watch_task(ShutdownReceiver shutdown, std::shared_ptr<pairing::PairingService> pairing,
                                         ServiceHandle service);

// The request, when it waits for approval.
std::optional<pairing::PendingRequest> waiting_request(std::optional<pairing::PendingRequest> pending);

// The sockets (id to paired device id) whose device is none of `paired`.
std::vector<std::string> revoked_sockets(const std::map<std::string, std::string, std::less<>>& socket_devices,
                                         const std::vector<pairing::PairedDevice>& paired);

// The request to offer to every app now, if any: a waiting request other than
// the one offered last, which becomes the one offered last. A request that no
// longer waits forgets the one offered last.
std::optional<pairing::PendingRequest> request_to_offer(std::optional<std::string>& last_offered,
                                                        std::optional<pairing::PendingRequest> pending);

}  // namespace tessaline::native
