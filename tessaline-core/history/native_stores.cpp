#include "history/native_stores.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "history/run_progress.hpp"
#include "logging/logging.hpp"

namespace tessaline::history {
namespace {

const Logger& programs_logger() {
    static const Logger logger = log_target("tessaline_core::programs");
    return logger;
}

// A moved file and its new folder reach the disk before the move is counted.
void sync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void migrate_history_programs(const std::filesystem::path& store_folder, const std::filesystem::path& old_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(old_folder, ec);
    if (ec) return;
    std::vector<std::filesystem::path> entries;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Only the programs the earlier history wrote: a file of the user's
        // of another name stays where the user put it.
        if (job::store_file_name(it->path().filename().string()).kind == job::StoreFileKind::Program) {
            entries.push_back(it->path());
        }
    }
    std::size_t moved = 0;
    for (const auto& entry : entries) {
        const std::filesystem::path target = store_folder / entry.filename();
        std::error_code exists_error;
        if (std::filesystem::exists(std::filesystem::symlink_status(target, exists_error))) continue;
        sync_path(entry, O_RDONLY);
        if (::rename(entry.c_str(), target.c_str()) != 0) {
            programs_logger()->warn("cannot move {} to {}: {}", entry.string(), store_folder.string(),
                                    std::generic_category().message(errno));
            continue;
        }
        ++moved;
    }
    if (moved > 0) {
        sync_path(store_folder, O_RDONLY | O_DIRECTORY);
        sync_path(old_folder, O_RDONLY | O_DIRECTORY);
    }
    std::error_code ignored;
    std::filesystem::remove(old_folder, ignored);  // only when empty
    if (moved > 0) programs_logger()->info("moved {} programs of the job history to {}", moved, store_folder.string());
}

Result<NativeStores> open_native_stores(const std::filesystem::path& data_dir) {
    auto programs = job::create_program_store(data_dir);
    if (!programs) return std::unexpected(std::move(programs.error()));
    migrate_history_programs((*programs)->folder(), data_dir / "history" / "programs");
    auto history = open_history_store(data_dir, *programs);
    job::OpenedJobStore jobs = job::open_job_store(data_dir, **programs);
    // After the job store, whose handles keep the job's programs through the
    // recording of a run it left unfinished.
    (void)recover_run_in_progress(*history);
    job::sweep_programs(**programs);
    return NativeStores{std::move(*programs), std::move(history), std::move(jobs)};
}

}  // namespace tessaline::history
