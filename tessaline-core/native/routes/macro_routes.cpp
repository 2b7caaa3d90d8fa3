/*
 * Maps the macro endpoints onto the machine configuration's macro functions. Each handler takes
 * the id or the JSON body from the request, calls one function, and passes its result through the
 * shared reply builder, which picks the status and body. Reads return the value itself, while
 * changes are first reduced to a fixed answer, so errors take the same path in both cases.
 */
#include "native/routes/macro_routes.hpp"

#include "native/routes.hpp"
#include "native/routes/json_body.hpp"

#include <fmt/format.h>
#include <tessaline/json/writer.hpp>

namespace tessaline::native {
namespace {

// Every change answers {"err": null}; the app reads what changed from the list.
machine::MacroResult<json::Value> done(const machine::MacroResult<>& result) {
    // The error is passed on unchanged, so the reply can still derive its status and text from it.
    if (!result) return std::unexpected(result.error());
    json::Object answer;
    answer.emplace("err", nullptr);
    return answer;
}

// Used by creating and updating, which need the clock besides the configuration; listing, finding
// and deleting take the configuration alone.
machine::MacroContext macro_context(const NativeState& native) {
    return {*native.config, native.clock};
}

// A missing parameter becomes an empty id and goes through the same call as any other, with no
// separate error here.
std::string_view id_param(const http::Request& request) { return request.param("id").value_or(""); }

}  // namespace

json::Value macro_param_error(const machine::MacroError& error) {
    std::string text;
    // Without a default branch, compilers can warn when a new kind is not handled here; at run
    // time such a kind would leave the text empty.
    switch (error.kind) {
        case machine::MacroErrorKind::NameEmpty: text = "The \"name\" parameter must not be empty"; break;
        case machine::MacroErrorKind::ContentEmpty: text = "The \"content\" parameter must not be empty"; break;
        case machine::MacroErrorKind::NotFound: text = "Not found"; break;
        case machine::MacroErrorKind::SaveFailed: text = fmt::format("Cannot save the macros: {}", error.cause); break;
    }
    json::Object out;
    out.emplace("msg", std::move(text));
    return out;
}

int macro_error_status(const machine::MacroError& error) {
    switch (error.kind) {
        case machine::MacroErrorKind::NameEmpty:
        case machine::MacroErrorKind::ContentEmpty: return 400;
        case machine::MacroErrorKind::NotFound: return 404;
        case machine::MacroErrorKind::SaveFailed: return 500;
    }
    // Reached only for a kind that the switch does not list, which then counts as a server error.
    return 500;
}

http::Response macro_reply(const machine::MacroResult<json::Value>& result) {
    if (!result) {
        return http::Response::json_text(macro_error_status(result.error()),
                                         json::write_value(macro_param_error(result.error())));
    }
    return json_reply(*result);
}

http::Response get_macros_route(const NativeState& native, http::Request&) {
    return macro_reply(machine::list_macros(*native.config));
}

http::Response post_macro_route(const NativeState& native, http::Request& request) {
    return macro_reply(done(machine::create_macro(macro_context(native), request_json_object(request))));
}

http::Response get_macro_route(const NativeState& native, http::Request& request) {
    auto found = machine::find_macro(*native.config, id_param(request));
    // The found record has another type than the reply builder takes, so the error is rewrapped
    // here and the record is converted to a JSON value below.
    if (!found) return macro_reply(std::unexpected(found.error()));
    return macro_reply(json::Value(std::move(*found)));
}

http::Response put_macro_route(const NativeState& native, http::Request& request) {
    const std::string id(id_param(request));
    return macro_reply(done(machine::update_macro(macro_context(native), id, request_json_object(request))));
}

http::Response delete_macro_route(const NativeState& native, http::Request& request) {
    return macro_reply(done(machine::delete_macro(*native.config, id_param(request))));
}

}  // namespace tessaline::native
