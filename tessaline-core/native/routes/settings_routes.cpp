/*
 * Reads and changes the machine settings and the tool record in the configuration. A change is
 * applied to the configuration first, and only when that succeeds is a message sent to the machine
 * service and the app answered. A failed change returns early, so the service is not told of it.
 */
#include "native/routes/settings_routes.hpp"

#include "machine/config/machine_settings.hpp"
#include "native/service/service_message.hpp"
#include "native/route_replies.hpp"
#include "native/routes.hpp"
#include "native/routes/app_settings.hpp"
#include "native/routes/json_body.hpp"

#include <fmt/format.h>
#include <tessaline/json/writer.hpp>

namespace tessaline::native {

http::Response get_machine_settings_route(const NativeState& native, http::Request&) {
    return json_reply(machine::machine_settings_payload(*native.config));
}

http::Response put_machine_setting_route(const NativeState& native, http::Request& request) {
    const std::string key(request.param("key").value_or(""));
    auto put = put_app_setting(*native.config, key, request_json_object(request));
    if (!put) {
        return http::Response::json_text(app_setting_error_status(put.error()),
                                         json::write_value(app_setting_error_json(put.error())));
    }
    json::Object change;
    // The key is copied here because the answer below needs it again; the value has no later use
    // and is moved.
    change.emplace("key", put->key);
    change.emplace("value", std::move(put->value));
    native.service.send(native::message::MachineSettingsChanged{std::move(change)});
    json::Object answer;
    answer.emplace("key", std::move(put->key));
    return json_reply(answer);
}

http::Response get_tool_route(const NativeState& native, http::Request&) {
    auto tool = read_tool(*native.config);
    // An absent record is answered with 200 and no body, not with an error.
    if (!tool) return http::Response::empty(200);
    return json_reply(*tool);
}

http::Response post_tool_route(const NativeState& native, http::Request& request) {
    auto updated = machine::update_tool(*native.config, request_json_object(request));
    // The outer error means the request was refused and gives 400; the inner one means saving
    // failed and gives 500. The inner result exists only once the outer test has passed.
    if (!updated) return msg_error(400, updated.error());
    if (!*updated) return msg_error(500, fmt::format("Cannot save the tool settings: {}", updated->error().chain()));
    native.service.send(native::message::ToolChanged{});
    json::Object answer;
    answer.emplace("err", false);
    return json_reply(answer);
}

}  // namespace tessaline::native
