#pragma once
// Delivery of the hub's outbox to the app sockets, after each message the
// machine service applies: every entry in the order queued, to every socket
// connected at that moment or to its listed sockets in their order; a socket
// that has gone since the entry was queued is skipped without a word.

#include "native/hub/hub_records.hpp"
#include "socketio/server.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::native {

// The machine service's socket table: socket id to the socket used for delivery.
using SocketHandles = std::map<std::string, std::shared_ptr<socketio::SocketHandle>, std::less<>>;

void deliver_outbox(std::vector<hub::HubEmit> outbox, const SocketHandles& sockets);

}  // namespace tessaline::native
