/*
 * Answers the run list, the program of a past run and the surface maps of the loaded job. The list
 * and the maps are answered within the handler; the program is left to a coroutine, which opens it
 * on the blocking pool and then streams it.
 */
#include "native/routes/history_routes.hpp"

#include "http/deferred.hpp"
#include "native/route_replies.hpp"
#include "native/routes.hpp"
#include "native/routes/job_views.hpp"
#include "native/routes/json_body.hpp"
#include "native/routes/program_downloads.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <tessaline/job/surface_map.hpp>

#include <exception>

namespace tessaline::native {

http::Response list_jobs_route(const NativeState& native, http::Request&) {
    return json_reply(history_jobs_json(*native.history));
}

http::Response serve_history_program(const NativeState& native, http::Request& request) {
    // Copied into a string of its own, because the coroutine can run after this handler has
    // returned. The closure likewise takes its own share of the store.
    std::string id(request.param("id").value_or(""));
    return http::later([store = native.history, id = std::move(id)]() -> boost::asio::awaitable<http::Response> {
        // The work refers to the frame's own values: a capturing temporary in
        // a co_await is copied wrongly by this compiler.
        history::HistoryStore& history = *store;
        const auto open = [&history, &id] { return open_history_program_json(history, id); };
        // A placeholder that lets the result be declared outside the `try`. It is never sent:
        // either the task's result replaces it or the `catch` returns.
        std::expected<job::ProgramHandle, RouteRefusal> opened = std::unexpected(RouteRefusal{});
        try {
            opened = co_await spawn_blocking(open);
        } catch (const std::exception& failure) {
            co_return msg_error(500, fmt::format("Cannot read the job's program: {}", failure.what()));
        }
        // A refusal from the opening keeps its own status and text; only an exception becomes the
        // 500 above.
        if (!opened) co_return msg_error(opened.error().status, opened.error().text);
        co_return stream_program_file(*opened);
    });
}

http::Response serve_surface_map(const NativeState& native, http::Request& request) {
    const std::string name = lower_case_name(request.param("sha256").value_or(""));
    // The maps folder comes with the loaded job: without one no map is served.
    const auto view = view_loaded_job(native);
    std::optional<job::SurfaceMap> map;
    // No loaded job, a job without a store and a map that does not load all leave `map` empty and
    // share the 404 below.
    if (view->job && view->job->store) map = job::load_surface_map(view->job->store->surface_maps_folder, name);
    if (!map) return msg_error(404, "This surface map is no longer on the server.");
    // The reply is written from the parsed map, not copied from the stored file, so its bytes
    // depend on the writer's form.
    return http::Response::text(200, job::write_surface_map_json(*map), "application/json");
}

}  // namespace tessaline::native
