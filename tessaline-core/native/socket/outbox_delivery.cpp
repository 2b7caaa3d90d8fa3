/*
 * Turns queued hub emits into socket sends, and bundles them with the other socket operations into
 * the callbacks the machine service calls.
 */
#include "native/socket/outbox_delivery.hpp"

#include "http/pair/pair_routes.hpp"
#include "native/socket/app_reply.hpp"

#include <variant>

namespace tessaline::native {

namespace {

void emit_to(const SocketHandles& sockets, const std::string& id, const hub::HubEmit& emit) {
    const auto found = sockets.find(id);
    // A null handle is skipped just like an id missing from the table.
    if (found == sockets.end() || !found->second) return;
    // The arguments are copied for each recipient, because `emit_to_app` consumes its array.
    emit_to_app(*found->second, emit.event, emit.args);
}

}  // namespace

void deliver_outbox(std::vector<hub::HubEmit> outbox, const SocketHandles& sockets) {
    for (const auto& emit : outbox) {
        // An empty list sends nothing, and an id listed twice gets the event twice; without a
        // list, the entry goes to the whole table.
        if (const auto* ids = std::get_if<std::vector<std::string>>(&emit.recipients)) {
            for (const auto& id : *ids) emit_to(sockets, id, emit);
        } else {
            for (const auto& [id, socket] : sockets) {
                if (socket) emit_to_app(*socket, emit.event, emit.args);
            }
        }
    }
}

AppSocketOps app_socket_ops() {
    AppSocketOps ops;
    ops.emit = [](const socketio::SocketHandle& socket, std::string_view event, json::Array args) {
        emit_to_app(socket, event, std::move(args));
    };
    ops.disconnect = [](const socketio::SocketHandle& socket) { socket.disconnect(); };
    ops.deliver = [](std::vector<hub::HubEmit> outbox, const SocketHandles& sockets) {
        deliver_outbox(std::move(outbox), sockets);
    };
    ops.pairing_offer = [](const pairing::PendingRequest& request) { return http::pending_request_json(request); };
    return ops;
}

}  // namespace tessaline::native
