#pragma once
// Records that the machine service only carries and that belong to the
// subsystems around it; the service never looks inside them, so a forward
// declaration is all it needs. The hub's are placeholders until the hub lands.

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
// Placeholder until the hub lands: who asked for a controller request and how to answer.
struct RequestOrigin;
// Placeholder until the hub lands: the loaded job's revision record, as copied for readers.
struct JobRevision;
// Placeholders until the hub lands: a blocking job's request with its outcome.
struct ProductBuildResult;
struct ProgramPreparationResult;
struct ProgramAnalysisResult;
struct ResumePlanResult;
struct RunProvenanceResult;
}  // namespace hub

}  // namespace tessaline
