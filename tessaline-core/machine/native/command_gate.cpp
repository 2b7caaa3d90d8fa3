#include "machine/native/command_gate.hpp"

#include <cnc/gcode/unicode_text.hpp>

namespace tessaline::machine {

using cnc::controller::WorkflowState;

bool is_realtime_command(std::string_view text) {
    if (text.size() == 1) {
        auto byte = static_cast<unsigned char>(text[0]);
        return byte == 0x18 || byte == '?' || byte == '!' || byte == '~' || byte >= 0x80;
    }
    if (text.size() != 2 || !cnc::gcode::is_valid_utf8(text)) return false;
    auto decoded = cnc::gcode::decode_utf8_at(text, 0);
    return decoded.length == 2 && decoded.code_point >= 0x80 && decoded.code_point <= 0xFF;
}

std::optional<RefusalReason> classify_raw_write(bool all_acknowledged, WorkflowState workflow, std::string_view text) {
    if (is_realtime_command(text) || workflow == WorkflowState::Idle) return std::nullopt;
    if (workflow == WorkflowState::Running) return RefusalReason::JobRunning;
    if (all_acknowledged) return std::nullopt;
    return RefusalReason::StillMoving;
}

}  // namespace tessaline::machine
