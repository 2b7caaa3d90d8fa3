#pragma once
// Everything the server can ask of a connected machine, and how one command
// is applied to its Controller. Results reach the caller only as output
// blocks and events.

#include "cnc/controller/controller.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace cnc::controller {

namespace command {
struct LoadProgram {
    std::string name;
    gcode::ExpressionContext variables;
    ProgramSourceHandle source;
};
struct UnloadProgram {};
struct StartProgram {};
struct StopProgram {
    bool force = false;
};
struct PauseProgram {};
struct ResumeProgram {};
struct SetStartLine {
    ReplyTo reply;
    std::uint64_t line = 0;
    std::vector<std::string> preamble;
};
struct SetSingleBlock {
    bool on = false;
};
struct FeedHold {};
struct CycleStart {};
struct QueryStatus {};
struct Reset {};
struct ResetAndUnlock {};
struct Realtime {
    RealtimeKind kind = RealtimeKind::StatusReport;
    std::uint8_t step = 0;
};
struct FeedLines {
    ReplyTo reply;
    std::vector<std::string> lines;  // each may hold several lines
};
struct RunMacro {
    std::string content;
    gcode::ExpressionContext variables;
};
struct StartToolChange {};
struct StartFeeder {};
struct StopFeeder {};
struct RunMachineCommand {
    ReplyTo reply;
    MachineCommand command;
};
struct StartProbing {
    ReplyTo reply;
    std::vector<std::string> lines;
};
struct StartJog {
    std::vector<AxisValue> axes;
    double feed_rate = 0;
    bool inches = false;
};
struct StopJog {};
struct LaserTestOn {
    double power = 0;        // percent
    double duration = 0;     // milliseconds
    double max_spindle = 0;
};
struct LaserTestOff {};
struct LaserPointerOn {
    double power = 0;
};
struct LaserPointerOff {};
struct WriteRaw {
    std::vector<std::uint8_t> bytes;
};
// A line the owner asks the machine for itself, as "$I": its answer is
// nobody's reply.
struct WriteQuery {
    std::string line;
};
struct WriteMachineSettings {
    ReplyTo reply;
    MachineSettingsChange change;
};
struct WriteSettings {
    ReplyTo reply;
    std::vector<SettingEntry> entries;
};
struct ReadSettings {};
struct SetLaserMode {
    ReplyTo reply;
    bool on = false;
};
struct SetToolChangeOptions {
    ToolChangeOptions options;
};
// The app that queued lines is gone: what it queued and the machine has not
// yet read is dropped (`feeder_drop_owner`).
struct ForgetOwner {
    std::string owner;
};
}  // namespace command

// The 34 commands in their declared order.
using ControllerCommand =
    std::variant<command::LoadProgram, command::UnloadProgram, command::StartProgram, command::StopProgram,
                 command::PauseProgram, command::ResumeProgram, command::SetStartLine, command::SetSingleBlock,
                 command::FeedHold, command::CycleStart, command::QueryStatus, command::Reset,
                 command::ResetAndUnlock, command::Realtime, command::FeedLines, command::RunMacro,
                 command::StartToolChange, command::StartFeeder, command::StopFeeder, command::RunMachineCommand,
                 command::StartProbing, command::StartJog, command::StopJog, command::LaserTestOn,
                 command::LaserTestOff, command::LaserPointerOn, command::LaserPointerOff, command::WriteRaw,
                 command::WriteQuery, command::WriteMachineSettings, command::WriteSettings, command::ReadSettings,
                 command::SetLaserMode, command::SetToolChangeOptions, command::ForgetOwner>;

void controller_handle(Controller& c, ControllerCommand command, Now now);

// The owner's completion check on each tick: once the last program line has
// been acknowledged and the machine has stood "Idle" with an unchanged work
// position for 501 ms, the run completes and is stopped.
void check_program_finished(Controller& c, Now now);

}  // namespace cnc::controller
