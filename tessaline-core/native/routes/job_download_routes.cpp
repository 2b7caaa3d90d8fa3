#include "native/routes/job_download_routes.hpp"

#include "http/auth.hpp"
#include "native/route_replies.hpp"
#include "native/routes.hpp"
#include "job/job_product.hpp"
#include "native/routes/job_views.hpp"
#include "native/routes/program_downloads.hpp"
#include "pairing/state_file.hpp"

namespace tessaline::native {
namespace {

http::Response serve_revision_part(const AppState& state, const http::Request& request, ProductPart part) {
    auto found = find_job_revision(*state.native, request.param("id").value_or(""),
                                   request.param("revision").value_or(""));
    if (!found) return msg_error_owned(found.error().status, std::move(found.error().text));
    return job_product_response(found->job, std::move(found->build), part);
}

}  // namespace

http::Response serve_program(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    const std::string sha256 = lower_case_name(request.param("sha256").value_or(""));
    const auto view = view_loaded_job(*state.native);
    const auto program = find_loaded_program(*view, sha256);
    if (!program) return msg_error(404, "This program is not the one loaded.");
    return stream_program_file(*program);
}

http::Response serve_job_product(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    return serve_revision_part(state, request, ProductPart::Product);
}

http::Response serve_job_provenance(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    return serve_revision_part(state, request, ProductPart::Provenance);
}

}  // namespace tessaline::native
