#pragma once
// The apps' macros, kept with the machine configuration.

#include "http/message.hpp"
#include "machine/config/macros.hpp"

#include <tessaline/json/value.hpp>

namespace tessaline {
struct NativeState;  // native mode's handles for the machine routes
}

namespace tessaline::native {

// {"msg": the app's sentence for the error}.
json::Value macro_param_error(const machine::MacroError& error);
// 400 for an empty name or content, 404 for an unknown id, 500 for a failed save.
int macro_error_status(const machine::MacroError& error);
// The value with 200, or the error's {"msg"} with its status.
http::Response macro_reply(const machine::MacroResult<json::Value>& result);

// GET "/api/macros": {"records": [...]}.
http::Response get_macros_route(const NativeState& native, http::Request& request);
// POST "/api/macros": a new macro from {"name", "content"}.
http::Response post_macro_route(const NativeState& native, http::Request& request);
// GET "/api/macros/{id}": the macro's record.
http::Response get_macro_route(const NativeState& native, http::Request& request);
// PUT "/api/macros/{id}": a new name and/or content.
http::Response put_macro_route(const NativeState& native, http::Request& request);
// DELETE "/api/macros/{id}".
http::Response delete_macro_route(const NativeState& native, http::Request& request);

}  // namespace tessaline::native
