#pragma once
// The JSON object a settings, tool or macro request carries.

#include "http/message.hpp"

#include <tessaline/json/value.hpp>

namespace tessaline::native {

// The body parsed as JSON; an empty body, a broken one and any value that is
// not an object all count as the empty object.
json::Value request_json_object(const http::Request& request);

// 200 with the value's compact text as "application/json".
http::Response json_reply(const json::Value& value);

}  // namespace tessaline::native
