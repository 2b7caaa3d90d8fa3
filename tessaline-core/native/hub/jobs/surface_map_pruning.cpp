// Surface maps are files named by their content; the ones that nothing names
// any longer go. What names them: the machine's current probing, the loaded
// job and its kept revisions, and every run the history keeps.

#include "native/hub/jobs/job_runner.hpp"

#include "history/job_check.hpp"
#include "native/hub/hub.hpp"
#include "machine/autolevel/probe_records.hpp"
#include "state_file_read.hpp"

#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/reader.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tessaline::hub {

std::optional<std::string> machine_surface_map_name(const Hub& hub) {
    const auto& state = hub.autolevel.state;
    if (state.probed_positions.size() < 3 || state.probed_positions.size() < state.probe_points.size()) {
        return std::nullopt;
    }
    return job::surface_map_name(
        probe_frame_record(state.probed_positions, state.probed_at.value_or(0), state.probed_with));
}

std::vector<std::string> job_revision_surface_maps(const std::filesystem::path& jobs_folder, std::string_view job_id) {
    std::vector<std::string> names;
    // The id names a folder only when it is a job id.
    if (!job::is_job_id(job_id)) return names;
    std::error_code error;
    std::filesystem::directory_iterator entries(jobs_folder / job_id, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::error_code kind_error;
        if (!entries->is_regular_file(kind_error)) continue;
        auto text = read_state_file(entries->path(), kStateFileMaxBytes);
        if (!text) continue;
        auto document = json::parse(*text);
        if (!document) continue;
        auto job = job::read_job_document(*document);
        if (!job) continue;
        for (auto& name : history::recipe_surface_maps(job->recipe)) names.push_back(std::move(name));
    }
    return names;
}

void prune_stray_surface_maps(Hub& hub) {
    std::set<std::string, std::less<>> in_use;
    if (auto name = machine_surface_map_name(hub)) in_use.insert(std::move(*name));
    if (hub.loaded_job) {
        const auto& job = hub.loaded_job->job;
        for (auto& name : history::recipe_surface_maps(job.recipe)) in_use.insert(std::move(name));
        for (auto& name : job_revision_surface_maps(hub.job_store.jobs_folder, job.id)) in_use.insert(std::move(name));
    }
    if (hub.history) in_use.merge(history::history_surface_maps(*hub.history));
    job::prune_surface_maps(hub.job_store, in_use);
}

}  // namespace tessaline::hub
