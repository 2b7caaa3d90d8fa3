/*
 * Serves downloads that belong to the loaded job. A program is looked up by its hash and streamed
 * from its stored file, while product and provenance share one path that finds the revision and
 * passes its build inputs on, differing only in the part asked for.
 */
#include "native/routes/job_download_routes.hpp"

#include "native/route_replies.hpp"
#include "native/routes.hpp"
#include "job/job_product.hpp"
#include "native/routes/job_views.hpp"
#include "native/routes/program_downloads.hpp"

namespace tessaline::native {
namespace {

http::Response serve_revision_part(const NativeState& native, const http::Request& request, ProductPart part) {
    // A missing parameter is looked up as empty text, so the lookup decides the refusal and its
    // status.
    auto found = find_job_revision(native, request.param("id").value_or(""), request.param("revision").value_or(""));
    if (!found) return msg_error(found.error().status, found.error().text);
    return job_product_response(found->job, std::move(found->build), part);
}

}  // namespace

http::Response serve_program(const NativeState& native, http::Request& request) {
    const std::string sha256 = lower_case_name(request.param("sha256").value_or(""));
    const auto view = view_loaded_job(native);
    // The search sees only the loaded view, not the program store, so a stored program that is not
    // loaded gets the 404.
    const auto program = find_loaded_program(*view, sha256);
    if (!program) return msg_error(404, "This program is not the one loaded.");
    return stream_program_file(*program);
}

http::Response serve_job_product(const NativeState& native, http::Request& request) {
    return serve_revision_part(native, request, ProductPart::Product);
}

http::Response serve_job_provenance(const NativeState& native, http::Request& request) {
    return serve_revision_part(native, request, ProductPart::Provenance);
}

}  // namespace tessaline::native
