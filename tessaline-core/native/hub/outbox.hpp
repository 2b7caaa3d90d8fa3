#pragma once
// The app events the hub queues while it applies one message, in the order
// they were queued. The service takes them all after the message and
// delivers them (native/socket/outbox_delivery.hpp), so the outbox is empty
// between two messages. Owned by the hub, on the machine service task.

#include "native/hub/hub_records.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace tessaline::hub {

class Outbox {
public:
    void queue(HubEmit emit) { queued_.push_back(std::move(emit)); }
    // Every queued event, oldest first; the outbox is empty afterwards.
    std::vector<HubEmit> take() { return std::exchange(queued_, {}); }
    const std::vector<HubEmit>& queued() const { return queued_; }
    bool empty() const { return queued_.empty(); }

private:
    std::vector<HubEmit> queued_;
};

}  // namespace tessaline::hub
