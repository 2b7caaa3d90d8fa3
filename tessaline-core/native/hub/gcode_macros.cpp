// G-code and macros that the apps put on the controller's feeder, with the
// variables of the expression language when they give any.

#include "native/hub/hub.hpp"

#include "machine/config/macros.hpp"
#include "native/hub/app_command_args.hpp"
#include "native/hub/command_args.hpp"
#include "native/hub/gcode_text.hpp"
#include "native/hub/hub_log.hpp"

#include <utility>
#include <vector>

namespace tessaline::hub {

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

void run_gcode_command(Hub& hub, const json::Array& arguments, Acknowledgement, CommandOrigin origin) {
    auto lines = text_lines(gcode_text_form(argument(arguments, 0)));
    const json::Value& variables = argument(arguments, 1);
    // Variables make the text a macro, expanded by the feeder as a whole.
    if (variables.is_object() && !variables.as_object().empty()) {
        send_controller_commands(hub, origin, single_command(cc::command::RunMacro{joined(lines), json_to_context(variables)}));
        return;
    }
    send_controller_commands(hub, origin, single_command(cc::command::FeedLines{cc::ReplyTo{}, std::move(lines)}));
}

void run_macro_command(Hub& hub, const json::Array& arguments, Acknowledgement ack, CommandOrigin origin) {
    const std::string id = value_text(argument(arguments, 0));
    const auto macro = hub.config ? macro_by_id(machine::ensure_macro_ids(*hub.config), id) : std::nullopt;
    if (!macro) {
        hub_event_log()->warn("cannot find the macro: id={}", id);
        return;
    }
    send_controller_commands(hub, origin,
                             single_command(cc::command::RunMacro{macro->content, json_to_context(argument(arguments, 1))}));
    // Queued, not run: the app hears of the macro's lines as they are written.
    if (ack) ack(json::Array{json::Value()});
}

}  // namespace tessaline::hub
