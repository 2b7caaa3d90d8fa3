/*
 * Maps the update routes onto the updater that each handler captures. Status and settings are
 * answered directly, while checks, installs and the local query run as deferred coroutines because
 * they await other work. Request bodies are parsed before anything is deferred, so an unreadable
 * one gets its 400 and starts nothing.
 */
#include "http/update_routes.hpp"

#include "http/auth.hpp"
#include "http/deferred.hpp"
#include "http/main_router.hpp"
#include "http/open_route_guards.hpp"
#include "pairing/service.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/status.hpp"

#include <tessaline/json/writer.hpp>

namespace tessaline::http {
namespace {

Response status_answer(Updater& updater) {
    return Response::json_text(200, json::write_value(update::build_update_status(updater)));
}

}  // namespace

Router update_router(const AppState& state) {
    Router router(paired_device_authenticator(state));
    // Tested before any handler captures the updater, since the handlers dereference it without a
    // test of their own.
    if (!state.updater) return router;
    auto updater = state.updater;

    router.get("/", Access::paired_device,
               [updater](Request&, const pairing::PairedDevice&) { return status_answer(*updater); });

    router.put("/settings", Access::paired_device, [updater](Request& request, const pairing::PairedDevice&) {
        // Two failures share the 400: a body that cannot be read as a change, and a change that is
        // then turned down.
        auto change = update::read_settings_change(request.body);
        if (!change) return json_error(400, change.error());
        auto changed = update::change_update_settings(*updater, *change);
        if (!changed) return json_error(400, changed.error());
        return Response::json_text(200, json::write_value(*changed));
    });

    router.post("/check", Access::paired_device, [updater](Request&, const pairing::PairedDevice&) {
        return later([updater]() -> boost::asio::awaitable<Response> {
            // A check, download or install under way: no second check.
            if (auto permit = updater->work_permit->try_take()) {
                // made before it is awaited: g++ 12 destroys argument
                // temporaries that span a suspension twice
                auto check = update::update_check_loop(updater, std::move(*permit), true);
                co_await std::move(check);
            }
            // Built after the check has been awaited, so the answer shows its outcome; when the
            // permit was taken, it shows the state during the other work.
            co_return status_answer(*updater);
        });
    });

    router.post("/install", Access::paired_device, [updater](Request& request, const pairing::PairedDevice&) {
        auto acknowledged = update::read_install_request(request.body);
        if (!acknowledged) return json_error(400, acknowledged.error());
        // The lambda is mutable so that the codes can be moved on, which leaves them spent after
        // one run.
        return later([updater, codes = std::move(*acknowledged)]() mutable -> boost::asio::awaitable<Response> {
            auto handling = update::handle_install_request(updater, std::move(codes));
            auto decided = co_await std::move(handling);
            if (auto* accepted = std::get_if<json::Value>(&decided)) {
                co_return Response::json_text(202, json::write_value(*accepted));
            }
            // The accepted case has returned above, so the refusal is what remains; std::get would
            // throw on any other alternative.
            const auto& refusal = std::get<update::InstallRefusal>(decided);
            json::Object answer;
            answer.emplace("error", std::string(update::install_refusal_code(refusal)));
            answer.emplace("reason", update::install_refusal_text(refusal));
            answer.emplace("update", update::build_update_status(*updater));
            co_return Response::json_text(409, json::write_value(json::Value(std::move(answer))));
        });
    });

    // For programs on this computer only (the elevated update step): no
    // device token, the peer's address decides.
    auto local_handover = [updater](Request& request) {
        // Decided before anything is deferred, so a caller from another address is refused without
        // the gate being run.
        if (!is_loopback_address(request.peer.address)) return unauthorized();
        return later([updater]() -> boost::asio::awaitable<Response> {
            // The version is copied out inside the callback, so no reference into the updater's
            // state is held across the await below. It is empty unless the phase is Installing and
            // something is staged.
            auto handover = updater->with_state([](update::UpdaterState& s) -> std::optional<std::string> {
                if (s.phase != update::UpdatePhase::Installing || !s.staged) return std::nullopt;
                return s.staged->version;
            });
            auto gate = update::update_gate(updater->machine, updater->transport.driver_health);
            auto answer = co_await std::move(gate);
            auto quiet = update::required_quiet_seconds(*updater);
            std::optional<std::chrono::milliseconds> quiet_ms;
            // Without a required quiet time this stays empty, which is not the same as zero;
            // otherwise the duration converts, so 30 s would become 30000 ms.
            if (quiet) quiet_ms = *quiet;
            // The clock is read after the gate has been awaited, so the verdict uses the time now
            // and not the time the request came in.
            auto verdict = update::install_blocker(answer, updater->clock().unix_ms, quiet_ms);
            json::Object body;
            // Both members are present in each answer, with null for none: a null "handover"
            // beside a null "blocker" means no staged install is under way and nothing stands
            // against one.
            body.emplace("handover", handover ? json::Value(*handover) : json::Value(nullptr));
            if (verdict) {
                json::Object blocker;
                blocker.emplace("code", std::string(update::blocker_code(verdict->blocker)));
                blocker.emplace("message", std::string(update::blocker_message(verdict->blocker)));
                body.emplace("blocker", std::move(blocker));
            } else {
                body.emplace("blocker", nullptr);
            }
            co_return Response::json_text(200, json::write_value(json::Value(std::move(body))));
        });
    };
    // Uses the overload without an access level, so the router's authenticator is not asked for
    // this path.
    router.route("/local", "GET", for_local_programs(state, std::move(local_handover)),
                 no_body_policy("GET /api/update/local"));
    return router;
}

}  // namespace tessaline::http
