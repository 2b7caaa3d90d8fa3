#pragma once
// The watch folder: whether there is one, its listings and its files.

#include "http/message.hpp"

namespace tessaline {
struct NativeState;  // native mode's handles for the machine routes
}

namespace tessaline::native {

// GET "/api/watch/status": {"configured"}.
http::Response watch_status_route(const NativeState& native, http::Request& request);
// GET and POST "/api/watch/files": the listing of the folder "path" names.
http::Response watch_files_route(const NativeState& native, http::Request& request);
// GET and POST "/api/watch/file": the bytes of the file "file" names.
http::Response watch_file_route(const NativeState& native, http::Request& request);

}  // namespace tessaline::native
