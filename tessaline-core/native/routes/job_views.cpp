/*
 * Answers the routes' questions about jobs from the view the machine service published and from
 * files on disk. A revision lookup takes one snapshot of the view, parses the revision text, picks
 * the document in memory or the stored file, and pairs it with the inputs of a rebuild. Pointers
 * to the job document are borrowed from the view, so the caller must hold the view for the whole
 * lookup. The inner helpers report a failure as an empty result, and the outer functions turn it
 * into a refusal with a status.
 */
#include "native/routes/job_views.hpp"

#include "history/past_runs.hpp"
#include "history/run_file.hpp"
#include "native/hub/jobs/loaded_job.hpp"
#include "native/routes.hpp"

#include <fmt/format.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/record.hpp>

#include <limits>

namespace tessaline::native {
namespace {

// A file that cannot be read and text that is not JSON give the same empty result, so callers
// cannot tell the two apart.
std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
    auto text = history::read_whole_file(path);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::shared_ptr<const native::LoadedJobView> view_loaded_job(const NativeState& native) {
    // One shared empty view covers both a missing channel and a channel with nothing published,
    // which is why callers can dereference the result unchecked.
    static const auto kNothingLoaded = std::make_shared<const native::LoadedJobView>();
    const auto& channel = native.service.loaded_job;
    std::shared_ptr<const native::LoadedJobView> view = channel ? channel.get() : nullptr;
    return view ? view : kNothingLoaded;
}

std::string lower_case_name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only "A" to "Z" change, whatever the locale; the bytes of multi-byte UTF-8 characters
        // lie outside that range and pass through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const job::Job* loaded_job_document(const native::LoadedJobView& view) {
    // The pointer leads into what the view holds and owns nothing, so it must not outlive the
    // view.
    return view.job && view.job->revision ? &view.job->revision->job : nullptr;
}

std::shared_ptr<job::ProgramHandle> find_loaded_program(const native::LoadedJobView& view, std::string_view sha256) {
    // An empty handle matches nothing, so slots without a program are skipped. The comparison is
    // case-sensitive.
    const auto named = [sha256](const std::shared_ptr<job::ProgramHandle>& handle) {
        return handle && handle->sha256() == sha256;
    };
    if (named(view.port_program)) return view.port_program;
    if (view.job) {
        if (named(view.job->source)) return view.job->source;
        if (named(view.job->product)) return view.job->product;
    }
    return nullptr;
}

std::optional<std::uint64_t> parse_revision(std::string_view text) {
    // Only one sign is removed, so "++7" fails at the digit check. The test for emptiness comes
    // afterwards so that a lone "+" is refused too.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161, a next digit of 5 gives a limit of 1844674407370955161 and passes
        // as 2^64 - 1, while 6 gives 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<job::Job> read_stored_revision(const job::JobStore& store, std::string_view id, std::uint64_t revision) {
    // The id becomes a folder name in the path below, so one that fails the check must not reach
    // the file system.
    if (!job::is_job_id(id)) return std::nullopt;
    const auto document = read_json_file(store.jobs_folder / std::string(id) / fmt::format("{}.json", revision));
    if (!document) return std::nullopt;
    auto read = job::read_job_document(*document);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::optional<FoundRevision> loaded_job_revision(const job::Job& loaded, const native::LoadedJobView::Job& handles,
                                                 std::string_view id, std::uint64_t revision) {
    if (loaded.id != id) return std::nullopt;
    std::optional<job::Job> document;
    // The current revision is copied from memory and needs no store; an older one can be found
    // only through the store's files.
    if (revision == loaded.revision) {
        document = loaded;
    } else if (handles.store) {
        document = read_stored_revision(*handles.store, id, revision);
    }
    if (!document || !handles.source) return std::nullopt;
    // The lookup runs later, when the product is built, so it captures its own copy of the store
    // handle instead of referring to `handles`. Without a store it finds no map.
    job::SurfaceMapLookup maps = [store = handles.store](std::string_view name) -> std::optional<job::SurfaceMap> {
        if (!store) return std::nullopt;
        return job::load_surface_map(store->surface_maps_folder, name);
    };
    // Must come before the return, which moves the document away after its analysis and recipe
    // have been read here.
    job::ProductInputs build{*handles.source, document->source.analysis, document->recipe, std::move(maps)};
    return FoundRevision{std::move(*document), std::move(build)};
}

std::expected<FoundRevision, RouteRefusal> find_job_revision(const native::LoadedJobView& view,
                                                             const job::Job* loaded, std::string_view id,
                                                             std::string_view revision_text) {
    const auto gone = std::unexpected(RouteRefusal{404, std::string(kRevisionGone)});
    const auto revision = parse_revision(revision_text);
    // Existence is settled before readiness: a text such as "7a" or another job's id gets the 404,
    // and only a revision that was found can get the 409.
    if (!revision || !loaded || !view.job) return gone;
    auto found = loaded_job_revision(*loaded, *view.job, id, *revision);
    if (!found) return gone;
    const auto& product = found->job.product;
    if (!product || product->engine != 1 || product->state != job::ProductState::Ready) {
        return std::unexpected(RouteRefusal{409, std::string(kRevisionNotReady)});
    }
    return std::move(*found);
}

std::expected<FoundRevision, RouteRefusal> find_job_revision(const NativeState& native, std::string_view id,
                                                             std::string_view revision_text) {
    // Held until the call returns, so the document pointer and the program handles come from the
    // same snapshot even if the service publishes a new view meanwhile.
    const auto view = view_loaded_job(native);
    return find_job_revision(*view, loaded_job_document(*view), id, revision_text);
}

json::Value history_jobs_json(history::HistoryStore& history) {
    const auto records = history::history_records_newest_first(history);
    json::Array jobs;
    jobs.reserve(records.size());
    for (const auto& record : records) jobs.push_back(json::to_value(record));
    json::Object out;
    out.emplace("complete", true);
    out.emplace("jobs", std::move(jobs));
    // Counted from the records, since the array of jobs has already been moved from.
    out.emplace("total", records.size());
    return out;
}

std::expected<job::ProgramHandle, RouteRefusal> open_history_program_json(history::HistoryStore& history,
                                                                         std::string_view id) {
    auto opened = history::open_history_program(history, id);
    // The result has two levels: the outer error is a store that failed, and an empty inner value
    // is a program that is not there. The outer one must be tested first.
    if (!opened) {
        return std::unexpected(
            RouteRefusal{500, fmt::format("Cannot read the job's program: {}", opened.error().chain())});
    }
    if (!*opened) return std::unexpected(RouteRefusal{404, "This job's program is no longer kept."});
    return std::move((*opened)->program);
}

}  // namespace tessaline::native
