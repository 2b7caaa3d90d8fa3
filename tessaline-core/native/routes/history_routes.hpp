#pragma once
// The run history, the program of a past run, and the stored surface maps.

#include "http/message.hpp"

namespace tessaline {
struct NativeState;  // native mode's handles for the machine routes
}

namespace tessaline::native {

// GET "/api/jobs": every run, newest first.
http::Response list_jobs_route(const NativeState& native, http::Request& request);
// GET "/api/jobs/{id}/program": the kept program of a past run, opened on
// the blocking pool and streamed.
http::Response serve_history_program(const NativeState& native, http::Request& request);
// GET "/api/surface-maps/{sha256}": the canonical text of a map the loaded
// job's store keeps, whose SHA-256 is its name.
http::Response serve_surface_map(const NativeState& native, http::Request& request);

}  // namespace tessaline::native
