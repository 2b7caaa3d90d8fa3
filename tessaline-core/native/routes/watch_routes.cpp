/*
 * Answers status, listing and file requests for the optional watch folder. Listing and file
 * requests first parse the query, then take their parameter from body and query together, and pass
 * it with the folder to the watch functions.
 */
#include "native/routes/watch_routes.hpp"

#include "http/body.hpp"
#include "http/query.hpp"
#include "native/route_replies.hpp"
#include "native/routes.hpp"
#include "native/routes/json_body.hpp"
#include "native/watch/listing.hpp"
#include "native/watch/request_parameter.hpp"
#include "native/watch/watch_file.hpp"

namespace tessaline::native {

http::Response watch_status_route(const NativeState& native, http::Request&) {
    json::Object answer;
    answer.emplace("configured", native.watch_folder.has_value());
    return json_reply(answer);
}

http::Response watch_files_route(const NativeState& native, http::Request& request) {
    auto query = http::read_query(request);
    // A query that cannot be read carries its own finished response as the error, which is
    // returned as it is.
    if (!query) return std::move(query.error());
    const std::string path = request_parameter(request.body, *query, "path");
    return json_reply(list_watch_folder(native.watch_folder, path));
}

http::Response watch_file_route(const NativeState& native, http::Request& request) {
    auto query = http::read_query(request);
    if (!query) return std::move(query.error());
    const std::string file = request_parameter(request.body, *query, "file");
    auto opened = open_watch_file(native.watch_folder, file);
    if (!opened) {
        // Only an unreadable file counts as a server error; all other failures are answered as not
        // found.
        const int status = opened.error() == WatchFileError::Unreadable ? 500 : 404;
        return msg_error(status, watch_file_error_text(opened.error()));
    }
    // Releasing hands the descriptor to the stream; otherwise `opened` would close it on return,
    // before the body is sent.
    return file_response(std::make_shared<http::FileBodyStream>(opened->fd.release()), opened->size);
}

}  // namespace tessaline::native
