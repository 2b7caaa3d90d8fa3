/*
 * Builds the errors that job code hands back and checks the version number of JSON documents. An
 * error begins as a code and a message, then passes by value through the with_ helpers, which add
 * a named entry to its details and return it, so calls chain by moving. The two version checks
 * share integer_version but treat a missing version differently: one refuses the document, the
 * other lets it through.
 */
#include "tessaline/job/job_error.hpp"

#include <limits>

namespace tessaline::job {

// The return after the switch answers for a value that matches no case, so such a value reads the
// same as InvalidDocument.
std::string_view job_error_code_text(JobErrorCode code) {
    switch (code) {
        case JobErrorCode::InvalidDocument: return "invalidDocument";
        case JobErrorCode::NewerVersion: return "newerVersion";
        case JobErrorCode::InvalidParams: return "invalidParams";
        case JobErrorCode::UnknownOperation: return "unknownOperation";
        case JobErrorCode::FeatureMismatch: return "featureMismatch";
        case JobErrorCode::OperationOrder: return "operationOrder";
        case JobErrorCode::Refused: return "refused";
        case JobErrorCode::Unreadable: return "unreadable";
        case JobErrorCode::SurfaceMapMissing: return "surfaceMapMissing";
        case JobErrorCode::ChecksumMismatch: return "checksumMismatch";
    }
    return "invalidDocument";
}

// Both parts appear in the message and again as separate details, so a caller can use them without
// parsing the sentence. With "grid" and "the gap is a distance, 0 or more" the message ends in
// "(grid: the gap is a distance, 0 or more)."
JobError invalid_params(std::string_view operation, std::string_view detail) {
    JobError error;
    error.code = JobErrorCode::InvalidParams;
    error.message = "This change is not valid (";
    error.message.append(operation).append(": ").append(detail).append(").");
    error = with_text(std::move(error), "operation", std::string(operation));
    return with_text(std::move(error), "detail", std::string(detail));
}

// A name given twice keeps the later value, because insert_or_assign replaces an existing entry.
JobError with_detail(JobError error, std::string name, json::Value value) {
    error.details.insert_or_assign(std::move(name), std::move(value));
    return error;
}

JobError with_text(JobError error, std::string name, std::string&& text) {
    return with_detail(std::move(error), std::move(name), json::Value(std::move(text)));
}

// Copies the text before wrapping it, so the caller's string stays intact; the rvalue overload
// moves it instead.
JobError with_text(JobError error, std::string name, const std::string& text) {
    return with_detail(std::move(error), std::move(name), json::Value(std::string(text)));
}

JobError with_version(JobError error, std::uint64_t version) {
    return with_detail(std::move(error), "version", json::Value(version));
}

namespace {

// The "version" member when it is a non-negative integer written as one.
std::optional<std::uint64_t> integer_version(const json::Value& document) {
    const json::Value* version = document.find("version");
    if (!version) return std::nullopt;
    const json::Number* number = version->if_number();
    if (!number || !number->is_unsigned()) return std::nullopt;
    return number->u64();
}

}  // namespace

JobResult<std::uint32_t> read_document_version(const json::Value& document, std::string_view kind) {
    const auto version = integer_version(document);
    // The upper bound is tested here so that the cast at the end loses nothing. A version of
    // 4294967296 therefore counts as no version, not as a newer one.
    if (!version || *version > std::numeric_limits<std::uint32_t>::max()) {
        JobError error;
        error.code = JobErrorCode::InvalidDocument;
        error.message = "This ";
        error.message.append(kind).append(" has no version.");
        return std::unexpected(std::move(error));
    }
    if (*version > kNewestDocumentVersion) {
        JobError error;
        error.code = JobErrorCode::NewerVersion;
        error.message = "This ";
        error.message.append(kind)
            .append(" is version ")
            .append(std::to_string(*version))
            .append("; this server reads up to version ")
            .append(std::to_string(kNewestDocumentVersion))
            .append(". Update it.");
        return std::unexpected(with_version(std::move(error), *version));
    }
    return static_cast<std::uint32_t>(*version);
}

// The cause is put inside the sentence and followed by a full stop, so it should not end with one.
JobError unreadable_document(std::string_view kind, std::string_view cause) {
    JobError error;
    error.code = JobErrorCode::InvalidDocument;
    error.message = "This ";
    error.message.append(kind).append(" cannot be read: ").append(cause).append(".");
    return error;
}

std::expected<void, JobError> check_surface_map_version(const json::Value& document) {
    const auto version = integer_version(document);
    // Only a readable version above the newest is refused. A missing, negative or non-numeric one
    // passes, unlike in read_document_version.
    if (version && *version > kNewestDocumentVersion) {
        JobError error;
        error.code = JobErrorCode::NewerVersion;
        error.message = "This surface map is version " + std::to_string(*version) +
                        "; this server reads up to version " + std::to_string(kNewestDocumentVersion) + ".";
        return std::unexpected(std::move(error));
    }
    return {};
}

}  // namespace tessaline::job
