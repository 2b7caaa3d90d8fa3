#pragma once
// The watch folder: whether there is one, its listings and its files.

#include "http/message.hpp"
#include "state/app_state.hpp"

namespace tessaline::native {

// GET "/api/watch/status": {"configured"}.
http::Response watch_status_route(AppState state, http::Request& request);
// GET and POST "/api/watch/files": the listing of the folder "path" names.
http::Response watch_files_route(AppState state, http::Request& request);
// GET and POST "/api/watch/file": the bytes of the file "file" names.
http::Response watch_file_route(AppState state, http::Request& request);

}  // namespace tessaline::native
