#include "http/update_routes.hpp"

#include "http/auth.hpp"
#include "http/deferred.hpp"
#include "http/main_router.hpp"
#include "pairing/service.hpp"
#include "update/check.hpp"
#include "update/status.hpp"

#include <tessaline/json/writer.hpp>

namespace tessaline::http {
namespace {

Response status_answer(Updater& updater) {
    return Response::json_text(200, json::write_value(update::build_update_status(updater)));
}

}  // namespace

Router update_router(const AppState& state) {
    Router router;
    if (!state.updater) return router;
    auto updater = state.updater;

    router.get("/", [state, updater](Request& request) {
        if (auto caller = authenticate_request(request, state); !caller) return std::move(caller.error());
        return status_answer(*updater);
    });

    router.put("/settings", [state, updater](Request& request) {
        if (auto caller = authenticate_request(request, state); !caller) return std::move(caller.error());
        auto change = update::read_settings_change(request.body);
        if (!change) return json_error_owned(400, std::move(change.error()));
        auto changed = update::change_update_settings(*updater, *change);
        if (!changed) return json_error_owned(400, std::move(changed.error()));
        return Response::json_text(200, json::write_value(*changed));
    });

    router.post("/check", [state, updater](Request& request) {
        if (auto caller = authenticate_request(request, state); !caller) return std::move(caller.error());
        return later([updater]() -> boost::asio::awaitable<Response> {
            // A check, download or install under way: no second check.
            if (auto permit = updater->work_permit->try_take()) {
                // made before it is awaited: g++ 12 destroys argument
                // temporaries that span a suspension twice
                auto check = update::update_check_loop(updater, std::move(*permit), true);
                co_await std::move(check);
            }
            co_return status_answer(*updater);
        });
    });
    return router;
}

}  // namespace tessaline::http
