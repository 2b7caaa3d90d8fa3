#pragma once
// Brings run files written before run files carried a layout version to the
// current layout, in place, after copying each as it was beside it. The pass
// logs nothing itself: the history store's opening reports what it returns.

#include <filesystem>
#include <string>
#include <vector>

#include <tessaline/json/value.hpp>

#include "error.hpp"

namespace tessaline::history {

struct ConversionFailure {
    std::string id;
    std::string message;
    friend bool operator==(const ConversionFailure&, const ConversionFailure&) = default;
};

struct HistoryConversion {
    std::vector<std::string> converted;     // ascending byte order of the ids
    std::vector<ConversionFailure> failed;  // likewise
};

// Converts every run file of the earlier layout in the folder. Never fails: a
// folder that cannot be listed gives two empty lists.
HistoryConversion convert_history_jobs(const std::filesystem::path& jobs_folder);

// One parsed file of the earlier layout to the current one, or why not.
[[nodiscard]] Result<json::Value> convert_history_job(json::Value file);

// "<stem>.v<version>.bak" beside the path.
std::filesystem::path backup_path(const std::filesystem::path& path, unsigned version);

}  // namespace tessaline::history
