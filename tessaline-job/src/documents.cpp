// The job document and the records it holds, read and written through their
// record descriptions.

#include <string>

#include "tessaline/job/job.hpp"
#include "tessaline/job/records.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::job {

namespace detail {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Members beyond the three named ones are held in `extra`.
const json::Record<Warning>& warning_record() {
    static const json::Record<Warning> record = json::Record<Warning>("Warning")
                                                    .field("kind", &Warning::kind)
                                                    .field("operation", &Warning::operation)
                                                    .field("message", &Warning::message)
                                                    .rest(&Warning::extra);
    return record;
}

}  // namespace detail

// The table of names is built once; the returned view relies on it staying alive.
std::string_view product_state_name(ProductState state) {
    static const auto names = json_enum(json::tag<ProductState>{});
    return names.name(state);
}

// The version is checked before the record is read, so a version error wins over any complaint
// about the members. The returned job always carries the newest version number, and writing it
// back therefore upgrades a version 0 document.
JobResult<Job> read_job_document(const json::Value& document) {
    auto version = read_document_version(document, "job");
    if (!version) return std::unexpected(std::move(version.error()));
    auto job = json::from_value<Job>(document);
    if (!job) return std::unexpected(unreadable_document("job", job.error().message));
    // Version 0 is read exactly as version 1.
    job->version = kNewestDocumentVersion;
    return std::move(*job);
}

// The same job in three forms: into a writer the caller has open, as a compact text of its own,
// and as a value tree.
void write_job(json::Writer& writer, const Job& job) { json::write(writer, job); }
std::string write_job_json(const Job& job) { return json::write_compact(job); }
json::Value job_value(const Job& job) { return json::to_value(job); }

// Each of these writes one value at the point the caller's writer has reached, so the caller must
// have written the key or opened the array before.
void write_source(json::Writer& writer, const Source& source) { json::write(writer, source); }
void write_product(json::Writer& writer, const Product& product) { json::write(writer, product); }
void write_device(json::Writer& writer, const Device& device) { json::write(writer, device); }
void write_bounds(json::Writer& writer, const Bounds& bounds) { json::write(writer, bounds); }
void write_xyz(json::Writer& writer, const Xyz& point) { json::write(writer, point); }
void write_xy(json::Writer& writer, const Xy& point) { json::write(writer, point); }

void write_analysis(json::Writer& writer, const Analysis& analysis) { json::write(writer, analysis); }
json::Value analysis_value(const Analysis& analysis) { return json::to_value(analysis); }
// Unlike read_job_document, this checks no document version and passes the JSON layer's error on
// unchanged.
json::Result<Analysis> read_analysis(const json::Value& value) { return json::from_value<Analysis>(value); }

void write_description(json::Writer& writer, const Description& description) { json::write(writer, description); }
void write_warning(json::Writer& writer, const Warning& warning) { json::write(writer, warning); }
json::Value description_value(const Description& description) { return json::to_value(description); }
json::Value warning_value(const Warning& warning) { return json::to_value(warning); }
json::Result<Description> read_description(const json::Value& value) {
    return json::from_value<Description>(value);
}
json::Result<Warning> read_warning(const json::Value& value) { return json::from_value<Warning>(value); }

}  // namespace tessaline::job

namespace tessaline::json {

// The order is fixed: kind, operation, the extra members, then message last. Changing it changes
// the bytes of every text that contains a warning. An operation that is not set is left out, not
// written as null.
void Codec<job::Warning>::write(Writer& w, const job::Warning& warning) {
    w.begin_object();
    w.key("kind");
    w.string(warning.kind);
    if (warning.operation) {
        w.key("operation");
        w.string(*warning.operation);
    }
    for (const auto& [name, value] : warning.extra) {
        w.key(name);
        w.value(value);
    }
    w.key("message");
    w.string(warning.message);
    w.end_object();
}

// Starts from a copy of the extra members and then sets the named ones, so a named field replaces
// an extra entry of the same name. The result has to carry the same members as the written form
// above.
Value Codec<job::Warning>::to_value(const job::Warning& warning) {
    Object object = warning.extra;
    object.insert_or_assign("kind", Value(warning.kind));
    if (warning.operation) object.insert_or_assign("operation", Value(*warning.operation));
    object.insert_or_assign("message", Value(warning.message));
    return object;
}

}  // namespace tessaline::json
