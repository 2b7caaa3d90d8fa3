#pragma once
// The time estimate: how long a GRBL-family controller takes to run a
// program, and how the time falls on its lines. It imitates the controller:
// refused lines add nothing, modal state and offsets are kept as the
// controller keeps them, moves run through the planner model, and the
// planner comes to rest wherever the controller synchronises.

#include <optional>
#include <string_view>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/planner.hpp"
#include "tessaline/job/program_line.hpp"

namespace tessaline::job {

struct EstimateCollector {
    explicit EstimateCollector(const EstimateSettings& settings) : planner(settings) {
        // The offset known at the start is the first system's (G54), the one
        // in use until the program selects another.
        if (settings.work_offset) {
            for (std::size_t axis = 0; axis < 3; ++axis) offsets.values[axis] = (*settings.work_offset)[axis];
        }
    }

    PlannerModel planner;
    cnc::gcode::ModalState modal;
    cnc::gcode::WorkOffsets offsets;
    double feed_rate = 0.0;  // mm/min, or the inverse-time value under G93
};

EstimateCollector new_estimate_collector(const EstimateSettings& settings);

// Feeds one non-blank line, in program order; it takes the next line number.
// A line that the controller would refuse takes no time and changes nothing;
// the answer is then the GRBL error number the controller refuses it with.
// This verdict is the one the analysis reports, so that what the estimate
// leaves out and what the check warns of never differ.
std::optional<int> estimate_parsed_line(EstimateCollector& collector, const ProgramLine& line);
// parse_program_line, then estimate_parsed_line.
std::optional<int> estimate_line(EstimateCollector& collector, std::string_view bytes);

Estimate finish_estimate(EstimateCollector& collector);

}  // namespace tessaline::job
