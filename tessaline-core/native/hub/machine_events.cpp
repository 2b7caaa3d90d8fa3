// The machine events of a run, for the job-events task. A run goes on
// whether anybody listens or not: with no subscriber the event is dropped.

#include "native/hub/hub.hpp"

namespace tessaline::hub {

void publish_machine_event(Hub& hub, MachineEvent event) {
    if (hub.machine_events) hub.machine_events.send(std::move(event));
}

}  // namespace tessaline::hub
