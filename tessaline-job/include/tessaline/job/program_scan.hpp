#pragma once
// One pass over a stored program file: its analysis, its time estimate and
// its number of lines.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "tessaline/job/analysis.hpp"
#include "tessaline/job/planner.hpp"

namespace tessaline::job {

struct ProgramScan {
    Analysis analysis;
    Estimate estimate;
    std::uint64_t lines = 0;
};

// `path` is the stored program's file (the store gives it for a handle). No
// partial result: the open error or the first read error is returned.
std::expected<ProgramScan, std::error_code> scan_program_file(const std::filesystem::path& path,
                                                              const EstimateSettings& settings);

}  // namespace tessaline::job
