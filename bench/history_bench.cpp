// The run history with 10,000 past runs: lookups by id per second (the oldest
// and the newest run, the two ends of the linear search) and milliseconds per
// recorded run, printed beside appending the same record's bytes to a plain
// file without and with a sync of each append.
//
// Usage: history_bench [runs] [recordings]   (defaults 10000 and 30)

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <tessaline/testing/temp_dir.hpp>

#include "bench_support.hpp"
#include "history/history_store.hpp"
#include "history/record_run.hpp"
#include "history/run_file.hpp"
#include "job/program_arrival.hpp"
#include "job/program_store.hpp"

namespace {

using namespace tessaline;
using tessaline::testing::TempDir;

// The id is the start time in decimal, so records stay distinct as long as their start times do.
// The other figures are fixed, which keeps the records nearly equal in size.
history::RunRecord past_record(std::int64_t started_at, const std::string& program) {
    history::RunRecord r;
    r.id = std::to_string(started_at);
    r.name = "past run " + r.id;
    r.program_hash = program;
    r.program_lines = 120;
    r.program_bytes = 4000;
    r.program_kept = true;
    r.port = "/dev/ttyUSB0";
    r.machine = "bench";
    r.started_at = started_at;
    r.ended_at = started_at + 60000;
    r.duration_ms = 60000;
    r.estimated_ms = 58000;
    r.start_line = 1;
    r.source = history::KeptSource{program, true};
    return r;
}

double lookups_per_second(history::HistoryStore& store, const std::string& id, int count) {
    const auto start = bench::Clock::now();
    std::size_t found = 0;
    // Adds 1 for each hit. The check after the loop aborts unless every lookup found its record,
    // so the figure never counts misses, and the results are used rather than optimised away.
    for (int i = 0; i < count; ++i) found += history::find_history_record(store, id).has_value();
    const double seconds = bench::seconds_since(start);
    if (found != static_cast<std::size_t>(count)) std::abort();
    return count / seconds;
}

// Milliseconds per append of `bytes` to a plain file, with or without a sync.
double append_ms(const std::filesystem::path& path, const std::string& bytes, int count, bool sync) {
    // Creates the file if needed and appends to it. Opening and closing stay outside the timed
    // part.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    const auto start = bench::Clock::now();
    for (int i = 0; i < count; ++i) {
        // A short write counts as a failure too, so each timed append has written the whole
        // record.
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        // Syncs after each append rather than once at the end, so every record pays for its own
        // flush.
        if (sync && ::fsync(fd) != 0) std::abort();
    }
    const double ms = bench::seconds_since(start) * 1000.0 / count;
    ::close(fd);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // At least one run is needed, since the lookups below take the first and last entries of the
    // index.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int recordings = argc > 2 ? std::atoi(argv[2]) : 30;
    TempDir dir;
    auto programs = job::create_program_store(dir.path());
    if (!programs) return 1;
    auto kept = job::write_program(**programs, "G0 X0\nG1 X10 F100\n");
    if (!kept) return 1;
    // Every record, planted or recorded, refers to this one stored program by its hash.
    const std::string program = kept->sha256();

    // The past runs, planted as the files a long history leaves.
    std::vector<history::RunRecord> index;
    index.reserve(runs);
    std::filesystem::create_directories(dir / "history" / "jobs");
    // Start times go up by one millisecond, so the index runs from oldest to newest: 10,000 runs
    // get ids from 1700000000000 to 1700000009999.
    for (int i = 0; i < runs; ++i) {
        history::HistoryRunFile file;
        file.record = past_record(1'700'000'000'000 + i, program);
        file.job = history::ran_job_of_bare_program(file.record);
        tessaline::testing::write_file(dir / "history" / "jobs" / (file.record.id + ".json"),
                                       history::write_run_file(file));
        index.push_back(file.record);
    }
    // The run files and the index must be in place before the store is opened below, as opening
    // them is what open_ms measures.
    tessaline::testing::write_file(dir / "history" / "index.json", history::history_index_json(index));

    auto start = bench::Clock::now();
    auto store = history::open_history_store(dir.path(), *programs);
    const double open_ms = bench::seconds_since(start) * 1000.0;
    // Sets the limits above what the benchmark reaches: 10,031 jobs for the 10,030 of the default
    // arguments, and 2^40 bytes.
    store->max_jobs = static_cast<std::uint64_t>(runs) + recordings + 1;
    store->max_bytes = std::uint64_t(1) << 40;

    const int lookups = 2000;
    const double oldest = lookups_per_second(*store, index.front().id, lookups);
    const double newest = lookups_per_second(*store, index.back().id, lookups);

    std::string record_bytes;
    start = bench::Clock::now();
    for (int i = 0; i < recordings; ++i) {
        // These start times lie 100,000,000,000 ms above the first planted one, so the new ids do
        // not collide with the planted ones for any ordinary number of runs.
        history::RunRecord r = past_record(1'800'000'000'000 + i, program);
        auto handle = job::open_program(**programs, program);
        // Two checks, as the call can fail or can succeed without a program. The handle is opened
        // inside the timed loop, so its cost is part of record_ms.
        if (!handle || !*handle) return 1;
        history::FinishedRun run{r, std::nullopt, history::RunTrace{}, **handle};
        auto recorded = history::record_finished_run(*store, std::move(run));
        if (!recorded) {
            std::fprintf(stderr, "cannot record: %s\n", recorded.error().chain().c_str());
            return 1;
        }
        // Keeps the JSON of the last recorded run, the bytes that both append measurements below
        // write.
        record_bytes = history::run_record_json(*recorded);
    }
    const double record_ms = bench::seconds_since(start) * 1000.0 / recordings;

    // A plain append is so short that it is repeated 100 times as often, 3,000 times by default
    // against 30 with a sync, to give a steadier average.
    const double plain_ms = append_ms(dir / "plain.log", record_bytes, recordings * 100, false);
    const double synced_ms = append_ms(dir / "synced.log", record_bytes, recordings, true);

    std::printf("history of %d runs, opened in %.1f ms\n", runs, open_ms);
    std::printf("find_history_record, oldest id: %.0f lookups/s\n", oldest);
    // The ratio divides the oldest run's rate by the newest's: 3,000 against 1,500 lookups per
    // second prints 2.0x, and a value below 1 means that the newest was found faster.
    std::printf("find_history_record, newest id: %.0f lookups/s (%.1fx slower than the oldest)\n", newest,
                oldest / newest);
    std::printf("record_finished_run: %.3f ms per run (%zu-byte record)\n", record_ms, record_bytes.size());
    std::printf("append of the record to a plain file: %.4f ms (record_finished_run is %.0fx)\n", plain_ms,
                record_ms / plain_ms);
    std::printf("append with fsync: %.3f ms (record_finished_run is %.1fx)\n", synced_ms, record_ms / synced_ms);
    return 0;
}
