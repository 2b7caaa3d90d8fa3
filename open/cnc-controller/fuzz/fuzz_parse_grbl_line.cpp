// Controller lines come off the wire: any length, any bytes. Parsing one, and
// everything that reads the parsed value, must never crash or read out of
// bounds.

#include "cnc/controller/dialect/grbl/firmware.hpp"
#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/machine_state.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

using namespace cnc::controller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The line as the I/O loop hands it over: decoded, one line end removed.
    std::string text = received_line_text(std::span<const std::uint8_t>(data, size));
    std::string_view raw(reinterpret_cast<const char*>(data), size);

    for (std::string_view line : {std::string_view(text), raw}) {
        GrblLine parsed = parse_grbl_line(line);

        FirmwareFamily family = FirmwareFamily::Grbl;
        detect_firmware_family(family, parsed);
        FirmwareIdentity identity;
        update_firmware_identity(identity, parsed);

        MachineState state;
        apply_reply_line(state, parsed);
        apply_reply_line(state, parsed);
        (void)spindle_running(state.parser_state);

        if (const auto* alarm = std::get_if<AlarmLine>(&parsed)) {
            (void)alarm_description(family, *alarm, line);
            (void)alarm_category(family, alarm->code);
        }
        if (const auto* error = std::get_if<ErrorLine>(&parsed)) {
            (void)error_description(*error, line);
            (void)error_category(error->code);
        }
        if (const auto* parameters = std::get_if<ParametersLine>(&parsed)) (void)probe_point(parameters->value);
        if (const auto* status = std::get_if<StatusLine>(&parsed)) {
            HomingTracker tracker;
            track_homing(tracker, status->report->state);
            (void)is_active_state(*status->report);
        }
        (void)split_modal_words(line, false);
        (void)is_realtime_text(line);
        track_written_setting(state.settings, line);
    }
    return 0;
}
