#pragma once
// Delivery of the hub's outbox to the app sockets, after each message the
// machine service applies: every entry in the order queued, to every socket
// connected at that moment or to its listed sockets in their order; a socket
// that has gone since the entry was queued is skipped without a word. And the
// other operations by which the service (a floor below) reaches the sockets.

#include "native/hub/hub_records.hpp"
#include "native/service/native_service.hpp"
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

// This layer's emit, disconnect and delivery, and the pairing offer as the
// apps read it, for the machine service to call on its task.
AppSocketOps app_socket_ops();

}  // namespace tessaline::native
