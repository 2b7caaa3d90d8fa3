#pragma once
// The apps' settings kept with the machine configuration, and the tool record.

#include "http/message.hpp"

namespace tessaline {
struct NativeState;  // native mode's handles for the machine routes
}

namespace tessaline::native {

// GET "/api/machine/settings": {"settings": machineSettings}.
http::Response get_machine_settings_route(const NativeState& native, http::Request& request);
// PUT "/api/machine/settings/{key}": sets one setting from {"value": ...} and
// tells the machine service, which tells the apps.
http::Response put_machine_setting_route(const NativeState& native, http::Request& request);
// GET "/api/tool": the tool record, or an empty body when it has no member.
http::Response get_tool_route(const NativeState& native, http::Request& request);
// POST "/api/tool": changes the tool record and tells the machine service.
http::Response post_tool_route(const NativeState& native, http::Request& request);

}  // namespace tessaline::native
