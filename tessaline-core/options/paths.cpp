/*
 * Turns the run options into the configuration path and the folder of the state files beside it,
 * and logs what came of taking over an earlier install.
 */
#include "options/paths.hpp"

#include "utf8_text.hpp"
#include "logging/logging.hpp"
#include "platform/folders.hpp"

namespace tessaline {

std::filesystem::path default_config_path() {
    if (auto profile = platform::profile_dir()) return *profile / ".cncrc";
    return std::filesystem::path(".") / ".cncrc";
}

std::filesystem::path config_path(const RunArgs& args) { return args.config ? *args.config : default_config_path(); }

std::filesystem::path data_dir(const RunArgs& args) {
    if (args.data_dir_override) return *args.data_dir_override;
    const auto path = config_path(args);
    // The parent of a root folder is that folder itself, and an empty path has no parent; both
    // give the current folder, while "/srv/x/.cncrc" gives "/srv/x".
    if (path.empty() || path == path.root_path()) return ".";
    return path.parent_path();
}

void log_take_over(const TakeOverOutcome& outcome) {
    static const auto log = log_target("tessaline_core::paths");
    if (const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&outcome)) {
        for (const auto& path : *paths)
            log->info("took over {} from the earlier install", to_valid_utf8(path.string()));
    } else {
        log->warn("could not take over the earlier install: {}", std::get<Error>(outcome).chain());
    }
}

}  // namespace tessaline
