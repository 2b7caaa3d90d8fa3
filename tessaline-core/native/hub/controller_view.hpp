#pragma once
// The controller's machine state as far as the shared snapshot keeps it:
// status, parser state and settings (no firmware version, no parameters).
// Auto-levelling and the settings payloads read it in this form.

#include "machine/native/machine_link.hpp"

#include <cnc/controller/machine_state.hpp>

namespace tessaline::hub {

inline cnc::controller::MachineState machine_state_of(const machine::ControllerSnapshot& snapshot) {
    cnc::controller::MachineState state;
    state.status = snapshot.status;
    state.parser_state = snapshot.parser_state;
    state.settings = snapshot.settings;
    return state;
}

}  // namespace tessaline::hub
