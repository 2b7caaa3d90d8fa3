/*
 * Rewrites run files of layout 1 as layout 2, one file at a time: read, parse, convert in memory,
 * copy the original to a backup, then replace it. A step that fails puts the id and a message in
 * the failed list, and the pass goes on with the next file. Files already at layout 2 are skipped,
 * so a pass that was cut short can be run again and takes up what is left.
 */
#include "history/history_conversion.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include "atomic_file.hpp"
#include "history/history_record.hpp"
#include "history/ran_job.hpp"
#include "history/run_file.hpp"
#include "job/job_store.hpp"

namespace tessaline::history {
namespace {

// Files of layout 2 and later are left alone; everything else counts as 1.
bool is_earlier_layout(const json::Value& root) {
    // A version that is not an unsigned number, such as -1, counts as earlier just like a missing
    // one.
    const json::Value* version = root.find("version");
    if (!version) return true;
    const auto number = version->if_number();
    if (!number || !number->is_unsigned()) return true;
    return number->u64() < 2;
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& path, unsigned version) {
    const auto stem = path.stem().u8string();
    // Only the last extension is dropped: "jobs/x.json" with version 1 gives "jobs/x.v1.bak". That
    // name no longer ends in ".json", so the listing below passes over backups.
    return path.parent_path() / fmt::format("{}.v{}.bak", std::string(stem.begin(), stem.end()), version);
}

Result<json::Value> convert_history_job(json::Value file) {
    json::Object* root = file.if_object();
    const json::Value* record_value = root ? file.find("record") : nullptr;
    if (!record_value) return fail("it has no record");
    auto record = run_record_from_value(*record_value);
    if (!record) return fail(fmt::format("its record: {}", record.error().text()));
    // The job is built from the record alone, as a bare program.
    json::Value job = json::to_value(ran_job_of_bare_program(*record));

    json::Value* trace = file.find("trace");
    if (!trace || !trace->is_object()) return fail("it has no trace");
    (*trace)["version"] = json::Value(2u);
    (*trace)["lineConvention"] = json::Value("nonBlank");
    // record_value and trace point into file, so members are added to it only after both have been
    // used.
    file["job"] = std::move(job);
    file["version"] = json::Value(2u);
    return file;
}

HistoryConversion convert_history_jobs(const std::filesystem::path& jobs_folder) {
    HistoryConversion result;
    job::remove_backup_files(jobs_folder, is_run_id);

    // The names first: the pass adds backups and replaces files as it goes.
    std::vector<std::string> ids;
    std::error_code ec;
    std::filesystem::directory_iterator it(jobs_folder, ec);
    if (ec) return result;
    // This form of increment reports through ec and does not throw. When a listing breaks off, the
    // names found so far are still converted.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        std::string id = name.substr(0, name.size() - 5);
        if (is_run_id(id)) ids.push_back(std::move(id));
    }
    for (const std::string& id : ids) {
        const std::filesystem::path path = jobs_folder / (id + ".json");

        auto text = read_whole_file(path);
        if (!text) {
            result.failed.push_back({id, text.error().message()});
            continue;
        }
        auto tree = json::parse(*text);
        if (!tree) {
            result.failed.push_back({id, tree.error().text()});
            continue;
        }
        // A root that is not an object goes on to the conversion, which refuses it, so it is
        // reported as failed and not skipped.
        if (tree->is_object() && !is_earlier_layout(*tree)) continue;
        auto converted = convert_history_job(std::move(*tree));
        if (!converted) {
            result.failed.push_back({id, converted.error().message()});
            continue;
        }
        const std::string bytes = json::write_value(*converted);
        std::error_code copy_error;
        // The backup comes before the replacement, so a failed copy leaves the run file untouched.
        // Overwriting is right here because path still holds the earlier layout, whatever an older
        // attempt left under the backup's name.
        std::filesystem::copy_file(path, backup_path(path, 1), std::filesystem::copy_options::overwrite_existing,
                                   copy_error);
        if (copy_error) {
            result.failed.push_back({id, copy_error.message()});
            continue;
        }
        if (auto written = write_file_atomically(path, bytes); !written) {
            result.failed.push_back({id, written.error().message()});
            continue;
        }
        result.converted.push_back(id);
    }
    // A folder is listed in no particular order, so both lists are sorted by id.
    std::sort(result.converted.begin(), result.converted.end());
    std::stable_sort(result.failed.begin(), result.failed.end(),
                     [](const ConversionFailure& a, const ConversionFailure& b) { return a.id < b.id; });
    return result;
}

}  // namespace tessaline::history
