#pragma once
// The one error value of the job library: a code a program can branch on, a
// sentence for the app's user, and details naming the operation, member, line
// or version concerned.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tessaline/json/value.hpp"

namespace tessaline::job {

enum class JobErrorCode {
    InvalidDocument,
    NewerVersion,
    InvalidParams,
    UnknownOperation,
    FeatureMismatch,
    OperationOrder,
    Refused,
    Unreadable,
    SurfaceMapMissing,
    ChecksumMismatch,
};

// "invalidDocument", "newerVersion", ...
std::string_view job_error_code_text(JobErrorCode code);

// Detail names in byte order, whatever order they were set in.
using JobErrorDetails = std::map<std::string, json::Value, std::less<>>;

struct JobError {
    JobErrorCode code = JobErrorCode::InvalidDocument;
    std::string message;
    JobErrorDetails details;

    std::string_view code_text() const { return job_error_code_text(code); }
    friend bool operator==(const JobError&, const JobError&) = default;
};

template <typename T>
using JobResult = std::expected<T, JobError>;

// "This change is not valid ({operation}: {detail}).", with both as details.
[[nodiscard]] JobError invalid_params(std::string_view operation, std::string_view detail);

[[nodiscard]] JobError with_detail(JobError error, std::string name, json::Value value);
[[nodiscard]] JobError with_text(JobError error, std::string name, std::string&& text);
[[nodiscard]] JobError with_text(JobError error, std::string name, const std::string& text);
[[nodiscard]] JobError with_version(JobError error, std::uint64_t version);

// The newest version of the job, recipe and surface-map documents this
// server reads.
inline constexpr std::uint32_t kNewestDocumentVersion = 1;

// The version probe of the job and recipe readers: the document's "version"
// when it is an unsigned 32-bit integer written as one and not newer than
// this server reads. `kind` is the word the messages use ("job", "recipe").
[[nodiscard]] JobResult<std::uint32_t> read_document_version(const json::Value& document, std::string_view kind);

// "This {kind} cannot be read: {cause}."
[[nodiscard]] JobError unreadable_document(std::string_view kind, std::string_view cause);

// The surface map's version rule: a "version" above the newest one read is
// refused before anything else is looked at.
[[nodiscard]] std::expected<void, JobError> check_surface_map_version(const json::Value& document);

}  // namespace tessaline::job
