#pragma once
// Whether an app's command may be applied now, judged on the controller's
// workflow state: the hub asks before it sends, the machine I/O thread asks
// again on the controller's own state when the request arrives.

#include "machine/native/machine_link.hpp"

#include <cnc/controller/controller.hpp>

#include <optional>
#include <string_view>

namespace tessaline::machine {

// The refusal's text for the apps.
std::string_view refusal_text(RefusalReason reason);

// None: the command may go. `all_acknowledged`: the controller has answered
// every program line the sender sent.
std::optional<RefusalReason> classify_named_command(bool all_acknowledged, cnc::controller::WorkflowState workflow,
                                              std::string_view name);

// Exactly one character that the controller takes as a real-time byte: "?",
// "!", "~", 0x18, or one character from U+0080 to U+00FF (sent as its byte).
bool is_realtime_command(std::string_view text);

// The raw-write gate: a real-time command or an idle machine passes; a
// running one refuses; a paused one passes once every line is answered.
std::optional<RefusalReason> classify_raw_write(bool all_acknowledged, cnc::controller::WorkflowState workflow,
                                                std::string_view text);

}  // namespace tessaline::machine
