#pragma once
// Records that the machine service only carries and that belong to the
// subsystems around it. Each line is a placeholder until that subsystem's own
// header lands and replaces it; the service never looks inside them, so a
// forward declaration is all it needs.

#include "runtime/channel.hpp"

#include <memory>

namespace tessaline {

// Placeholder until the program store lands: a counted handle of one stored program.
class ProgramHandle;

namespace job {
// Placeholder until the job store lands: the store of kept jobs and surface maps.
struct JobStore;
}  // namespace job

namespace socketio {
// Placeholder until the socket endpoint lands: sends to one app socket and disconnects it.
class SocketHandle;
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
