// Stores programs and records runs of them in a loop, as the machine service
// would, for the tests that kill it at random moments or trace its system
// calls. It opens the native stores in their order, then for each round
// stores a program and prints "program <sha256>", records a run of it and
// prints "run <id> <sha256>", each line once its call has returned.
//
//   tessaline-history-writer DATA_DIR SEED [RUNS]
//
// Without RUNS it goes on until it is killed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/native_stores.hpp"
#include "history/record_run.hpp"
#include "job/program_arrival.hpp"

namespace {

using namespace tessaline;

history::FinishedRun bare_run(job::ProgramHandle program, std::int64_t started_at) {
    history::RunRecord record;
    record.name = "writer";
    record.port = "/dev/null";
    record.machine = "test";
    record.started_at = started_at;
    record.ended_at = started_at + 1;
    record.duration_ms = 1;
    record.program_lines = program.lines();
    record.program_bytes = program.size();
    history::RunTrace trace;
    trace.lines = {{0, 1}};
    return history::FinishedRun{std::move(record), std::nullopt, std::move(trace), std::move(program)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tessaline-history-writer DATA_DIR SEED [RUNS]\n");
        return 2;
    }
    const std::string data_dir = argv[1];
    const long seed = std::strtol(argv[2], nullptr, 10);
    const long runs = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    auto stores = history::open_native_stores(data_dir);
    if (!stores) {
        std::fprintf(stderr, "tessaline-history-writer: %s\n", stores.error().chain().c_str());
        return 1;
    }
    // Retention is not under test here: every printed run must stay.
    stores->history->max_jobs = 1000000;
    for (long i = 0; runs < 0 || i < runs; ++i) {
        std::string program;
        for (long line = 0; line <= i % 50; ++line) program += "G1 X" + std::to_string(seed) + " Y" + std::to_string(i) + " Z" + std::to_string(line) + "\n";
        auto handle = job::write_program(*stores->programs, program);
        if (!handle) {
            std::fprintf(stderr, "tessaline-history-writer: %s\n", job::program_error_text(handle.error()).c_str());
            return 1;
        }
        const std::string sha256 = handle->sha256();
        std::printf("program %s\n", sha256.c_str());
        // Runs of one round share start times now and then, so that ids take counters.
        auto record = history::record_finished_run(*stores->history, bare_run(std::move(*handle), seed * 1000000 + i / 3));
        if (!record) {
            std::fprintf(stderr, "tessaline-history-writer: cannot record the job: %s\n", record.error().chain().c_str());
            return 1;
        }
        std::printf("run %s %s\n", record->id.c_str(), sha256.c_str());
    }
    return 0;
}
