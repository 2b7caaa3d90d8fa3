#pragma once
// Where the machine is in a streamed program. A GRBL-family controller
// answers a line once it is planned, not once it has run: behind the last
// answered line its planner holds up to a planner's depth of blocks, and its
// step-segment buffer still holds the tails of several more blocks that the
// planner has already freed. So the answered count says little of the line
// being cut. The path keeps, for every line sent and not known finished, the
// stretch of the tool path it moves along (in work coordinates), and places
// each status report's position on it; the planner's depth plus the segment
// buffer bound how far behind the answered line the machine can be, and only
// that bound is used where the position does not tell the line (an offset
// change, a probe, a return to a stored position).

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/modes.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace cnc::controller {

using AxisValues = std::array<std::optional<double>, 3>;

struct PathStep {
    std::uint64_t position = 0;  // the sender's sent count once this line went out
    bool motion = false;         // takes planner blocks
    bool waits = false;          // answered only once the motion before it has run (G4, M0, M1, M2, M30)
    std::optional<gcode::Vec3> from;  // work position in millimetres, when every axis is known
    std::optional<gcode::Vec3> to;
    std::optional<gcode::ArcGeometry> arc;
};

// What a status report tells the path.
struct PathReport {
    std::string_view state;       // "Idle", "Run", "Hold", ...
    std::optional<gcode::Vec3> position;  // work position in millimetres
    std::uint64_t sent = 0;       // the sender's counts when the report was read
    std::uint64_t received = 0;
    std::uint64_t look_back = 0;  // motion lines the machine may still hold behind the last answered one
};

struct MachinePath {
    static constexpr std::size_t kStepsLimit = 8192;
    // Reported positions carry three decimals and step counts; a point this
    // close to a stretch lies on it.
    static constexpr double kTolerance = 0.03;

    bool active = false;
    gcode::ModalState modal;
    AxisValues at;                 // where the last line sent leaves the tool
    std::deque<PathStep> steps;    // lines sent and not known finished, oldest first
    std::uint64_t executing = 0;   // the first line not finished (sender terms); 0 without a run
};

// A run starts (or starts again from a line) with the tool at `position` in
// the modal state the controller reported.
void path_begin(MachinePath& path, const AxisValues& position, const gcode::ModalState& modal,
                std::uint64_t first_position);
void path_end(MachinePath& path);
// One line as written to the machine, at the sender's sent count `position`.
void path_line_sent(MachinePath& path, std::uint64_t position, std::string_view text);
// The machine answered lines up to `received`: a line answered only after
// the motion before it has run tells that the machine got there.
void path_acknowledged(MachinePath& path, std::uint64_t received);
// Places a status report on the path; the executing line only moves forward.
void path_on_status(MachinePath& path, const PathReport& report);
// The lower bound on the executing line: the motion line `look_back` lines
// before the last answered one.
std::uint64_t path_bound(const MachinePath& path, std::uint64_t received, std::uint64_t look_back);
// Whether `point` lies on the step's stretch (within the tolerance).
bool path_step_holds(const PathStep& step, const gcode::Vec3& point, double tolerance);

}  // namespace cnc::controller
