#pragma once
// Opening the stores of native mode at the machine service's start, in the
// one order that keeps every program something still needs: the program
// store; the programs of the earlier history layout moved into it; the
// history, which marks the programs its runs keep; the job store, which takes
// handles on the kept job's programs; and last the program store's sweep,
// which therefore spares all of these.

#include <filesystem>
#include <memory>

#include "error.hpp"
#include "history/history_store.hpp"
#include "job/job_store.hpp"
#include "job/program_store.hpp"

namespace tessaline::history {

struct NativeStores {
    std::shared_ptr<job::ProgramStore> programs;
    std::shared_ptr<HistoryStore> history;
    job::OpenedJobStore jobs;  // the job store and the job that comes back, if any
};

// Fails only when the program store cannot be created (another server holds it).
[[nodiscard]] Result<NativeStores> open_native_stores(const std::filesystem::path& data_dir);

// Moves the programs (`<sha256>.gcode`) of the earlier layout's
// "history/programs" into the program store's folder, leaving any whose name
// the store already holds and every file of another name;
// removes the old folder when it is left empty.
void migrate_history_programs(const std::filesystem::path& store_folder, const std::filesystem::path& old_folder);

}  // namespace tessaline::history
