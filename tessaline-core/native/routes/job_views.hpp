#pragma once
// What the machine routes read of the jobs without changing any of it: the
// loaded job as the machine service last published it, one revision of it
// ready for a product rebuild, the run history as the apps see it, the
// program of a past run, and the stored surface maps.

#include "history/history_store.hpp"
#include "job/job_store.hpp"
#include "job/program_store.hpp"
#include "native/service/service_handle.hpp"
#include "job/job_product.hpp"

#include <tessaline/job/analysis.hpp>
#include <tessaline/job/job.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {
struct NativeState;
}

namespace tessaline::native {

// A refusal of a route, answered as {"msg": text} with the status.
struct RouteRefusal {
    int status = 500;
    std::string text;
    friend bool operator==(const RouteRefusal&, const RouteRefusal&) = default;
};

// One revision of the loaded job, with what a rebuild of its product reads:
// the loaded job's source program (the same for every revision), the
// revision's analysis and recipe, and the maps of the job store's folder.
struct FoundRevision {
    job::Job job;
    job::ProductInputs build;
};

// The loaded-job view as the machine service last published it: a holder of
// its programs and job store for as long as the caller keeps it. Never null.
std::shared_ptr<const native::LoadedJobView> view_loaded_job(const NativeState& native);

// The text with its ASCII letters in lower case: the routes take program and
// map names in either case.
std::string lower_case_name(std::string_view text);

// The job document of the view's loaded job; none when no job is loaded.
const job::Job* loaded_job_document(const native::LoadedJobView& view);

// The first of the port's program, the job's source and its product whose
// SHA-256 text is exactly `sha256`.
std::shared_ptr<job::ProgramHandle> find_loaded_program(const native::LoadedJobView& view, std::string_view sha256);

// An unsigned 64-bit decimal: an optional "+", then one or more digits and
// nothing else ("+7" and "007" are 7; "", "+", "-7", "7a" and 2^64 are none).
std::optional<std::uint64_t> parse_revision(std::string_view text);

// The stored revision file of job `id`; none for an id that cannot name a
// job's files, a missing or unreadable file and a refused document.
std::optional<job::Job> read_stored_revision(const job::JobStore& store, std::string_view id, std::uint64_t revision);

// Revision `revision` of the loaded job `loaded` (its current one, or one
// kept in the job store); none when `id` is another job's or the revision
// is gone, or when the view holds no source program.
std::optional<FoundRevision> loaded_job_revision(const job::Job& loaded, const native::LoadedJobView::Job& handles,
                                                 std::string_view id, std::uint64_t revision);

inline constexpr std::string_view kRevisionGone = "This revision of the job is no longer on the server.";
inline constexpr std::string_view kRevisionNotReady = "This revision of the job is not ready.";

// The revision of the loaded job that a product or provenance download
// names: 404 kRevisionGone when the text is no revision, no job is loaded,
// the id is another job's or the revision is gone; 409 kRevisionNotReady
// unless its product is ready and of engine 1.
std::expected<FoundRevision, RouteRefusal> find_job_revision(const NativeState& native, std::string_view id,
                                                             std::string_view revision_text);
// The same over a view taken already, whose loaded job document is `loaded`.
std::expected<FoundRevision, RouteRefusal> find_job_revision(const native::LoadedJobView& view,
                                                             const job::Job* loaded, std::string_view id,
                                                             std::string_view revision_text);

// {"complete": true, "jobs": the run records newest first, "total": their
// number}, every object with its members in byte order; a record's "source"
// and "maps" only when it has them.
json::Value history_jobs_json(history::HistoryStore& history);

// The kept program of past run `id`: 404 "This job's program is no longer
// kept." when there is none, 500 "Cannot read the job's program: {}" when
// the store cannot open it. Blocks on the file system.
std::expected<job::ProgramHandle, RouteRefusal> open_history_program_json(history::HistoryStore& history,
                                                                         std::string_view id);

}  // namespace tessaline::native
