#pragma once
// How the rest of the server reaches the machine service: the inbox sender
// and the receivers of the three values that the service task alone writes.

#include "job/job_store.hpp"
#include "job/program_store.hpp"
#include "native/hub/jobs/loaded_job.hpp"
#include "native/service/service_message.hpp"
#include "runtime/channel.hpp"

#include <tessaline/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tessaline::native {

// What the HTTP routes see of the loaded job and of the program loaded on
// the port. Rebuilt only when the loaded program or the loaded job changes.
struct LoadedJobView {
    struct Job {
        std::shared_ptr<const hub::JobRevision> revision;  // a copy of the current revision
        std::shared_ptr<job::ProgramHandle> source;
        std::shared_ptr<job::JobStore> store;
        std::shared_ptr<job::ProgramHandle> product;  // none until the job has a product
    };
    std::optional<Job> job;
    std::shared_ptr<job::ProgramHandle> port_program;  // none when nothing is loaded
};

// Cheap to copy; every poster and blocking job that needs the service gets a copy.
struct ServiceHandle {
    ServiceInbox inbox;
    WatchReceiver<json::Value> state_summary;               // woken only when it changed
    WatchReceiver<std::optional<std::string>> open_port;    // woken only on a change
    WatchReceiver<std::shared_ptr<const LoadedJobView>> loaded_job;

    void send(ServiceMessage message) const { send_to_service(inbox, std::move(message)); }
};

}  // namespace tessaline::native
