#pragma once
// Why a settings change cannot be written, with the text the app's user sees.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace cnc::controller {

struct NoAxisError {
    std::string_view setting;  // "stepsPerMM", "homingDirectionInverted", ...
    std::string axis;          // the letter exactly as it came
    friend bool operator==(const NoAxisError&, const NoAxisError&) = default;
};
struct NegativeError {
    std::string_view setting;
    friend bool operator==(const NegativeError&, const NegativeError&) = default;
};
struct NotSettingsError {
    friend bool operator==(const NotSettingsError&, const NotSettingsError&) = default;
};
struct NotStoppedError {
    friend bool operator==(const NotStoppedError&, const NotStoppedError&) = default;
};

using ControllerError = std::variant<NoAxisError, NegativeError, NotSettingsError, NotStoppedError>;

// "{} has no axis {}.", "{} must be a number of 0 or more.", ...
std::string controller_error_message(const ControllerError& error);

// Why the native hub refuses an app's command before it reaches the controller.
enum class CommandRefusal : std::uint8_t { JobRunning = 0, StillMoving = 1, JobInProgress = 2, InAlarm = 3 };
std::string_view command_refusal_message(CommandRefusal refusal);

}  // namespace cnc::controller
