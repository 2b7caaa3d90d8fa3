#pragma once
// The job-model records made from the machine's probe data: the work zero a
// probing ran under, and the surface-map document of a probing, which jobs,
// checks and the apps name by the SHA-256 of its canonical text.

#include <tessaline/job/points.hpp>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessaline::hub {

// wcs: the text when given and not empty, else "G54". The offset: the first
// three values read with json_number; a value the list does not hold, or one
// that reads as NaN, is 0. Never fails.
job::ProbedWith work_zero_record(std::optional<std::string_view> wcs, std::span<const json::Value> values);

// The surface-map document of a probing, in millimetres: the positions in the
// order probed, the probe time, and the work zero ("G54" at 0, 0, 0 without one).
job::SurfaceMap probe_frame_record(std::span<const job::Xyz> positions, std::uint64_t probed_at,
                                   const std::optional<job::ProbedWith>& probed_with);

}  // namespace tessaline::hub
