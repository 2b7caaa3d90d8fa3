#pragma once
// The check of a job against the machine before it runs: travel, homing, link
// height, surface map and estimate, then the product builder's own warnings,
// with a fingerprint that tells the app whether a later check found the same.
// A pure function: it reads no file and logs nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/job/description.hpp>
#include <tessaline/job/job.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/value.hpp>

#include "history/job_check_context.hpp"

namespace tessaline::history {

std::vector<job::Warning> check_job(const job::Job& job, const JobCheckContext& context,
                                    const std::optional<job::SurfaceMap>& recipe_map);

// SHA-256 of {"checksum","revision","warnings"} written compact, in lower-case hex.
std::string check_fingerprint(std::uint64_t revision, std::string_view checksum,
                              const std::vector<job::Warning>& warnings);

// The "map" names of the recipe's surface-map operations, in operation order;
// empty when the recipe does not parse.
std::vector<std::string> recipe_surface_maps(const job::Recipe& recipe);

// A warning without operation; a detail that is not an object gives no detail members.
job::Warning new_check_warning(std::string kind, std::string message, const json::Value& detail);

// The warning as one object value, members in byte order of their names.
json::Value warning_to_json(const job::Warning& warning);

}  // namespace tessaline::history
