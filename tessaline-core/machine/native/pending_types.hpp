#pragma once
// Records that the machine service only carries and that belong to the
// subsystems around it; the service never looks inside them, so a forward
// declaration is all it needs. Boxed records are made where they are defined,
// with their deleter (boxed.hpp).

#include "runtime/channel.hpp"

#include <memory>

namespace tessaline {

namespace job {
class ProgramHandle;  // job/program_store.hpp
struct JobStore;      // job/job_store.hpp
}  // namespace job

namespace socketio {
class SocketHandle;  // socketio/server.hpp: sends to one app socket and disconnects it
}  // namespace socketio

namespace hub {
// Who asked for a controller request and how to answer (native/hub/hub_records.hpp).
struct CommandOrigin;
using RequestOrigin = CommandOrigin;
// The loaded job's revision, as copied for readers (native/hub/jobs/loaded_job.hpp).
struct JobRevision;
// A blocking job's request with its outcome (native/hub/work_lists.hpp).
struct ProductBuildResult;
struct ProgramPreparationResult;
struct ProgramAnalysisResult;
struct ResumePlanResult;
struct RunProvenanceResult;
}  // namespace hub

}  // namespace tessaline
