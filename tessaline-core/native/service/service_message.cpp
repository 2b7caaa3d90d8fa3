#include "native/service/service_message.hpp"

#include "logging/logging.hpp"

namespace tessaline::native {

std::pair<ServiceInbox, ServiceInboxReceiver> service_inbox() { return unbounded_queue<ServiceMessage>(); }

void send_to_service(const ServiceInbox& inbox, ServiceMessage message) {
    // A refused message comes back inside the error and is dropped with it,
    // releasing what it carries: replies close, acknowledgements go unanswered.
    if (inbox && inbox.try_send(std::move(message))) return;
    static const auto log = log_target("tessaline_core::native::service");
    log->debug("the machine service has stopped");
}

machine::LinkInbox link_inbox(ServiceInbox inbox) {
    return [inbox = std::move(inbox)](machine::message::ControllerEvent event) {
        send_to_service(inbox, std::move(event));
    };
}

}  // namespace tessaline::native
