#pragma once
// What an app downloads of the loaded job: a program it holds, and a ready
// revision's product or provenance, rebuilt as it is sent.

#include "http/message.hpp"

namespace tessaline {
struct NativeState;  // native mode's handles for the machine routes
}

namespace tessaline::native {

// GET "/api/gcode/{sha256}": the port's program or the loaded job's source or
// product, named in either case.
http::Response serve_program(const NativeState& native, http::Request& request);
// GET "/api/job/{id}/{revision}/product".
http::Response serve_job_product(const NativeState& native, http::Request& request);
// GET "/api/job/{id}/{revision}/provenance".
http::Response serve_job_provenance(const NativeState& native, http::Request& request);

}  // namespace tessaline::native
