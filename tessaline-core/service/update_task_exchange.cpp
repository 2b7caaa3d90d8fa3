/*
 * Passes an install request one way and its result the other, each as a small JSON file. The
 * readers take their bytes through read_capped_file, which checks type and size on the opened
 * descriptor, and only then parse and check the members. The request's fresh id ties the two files
 * together: the writer returns it, and a result carries it back. A result has two record shapes,
 * one that writes a null id or version and one that requires both, so an answer to an unreadable
 * request can be written but reads back as none.
 */
#include "service/update_task_exchange.hpp"

#include "atomic_file.hpp"
#include "update/check_error.hpp"
#include "update/install_layout.hpp"
#include "uuid.hpp"

#include <tessaline/json/record.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The request as written and as read: both members required, others skipped.
struct RequestFile {
    std::string id;
    std::string version;
};
inline auto json_record(json::tag<RequestFile>) {
    return json::Record<RequestFile>("RequestFile").field("id", &RequestFile::id).field("version", &RequestFile::version);
}

// The result as the task writes it: id and version null when there was no
// request to answer.
struct ResultFile {
    std::optional<std::string> id;
    std::optional<std::string> version;
    TaskState state = TaskState::Refused;
    std::optional<std::string> reason;
};
inline auto json_record(json::tag<ResultFile>) {
    return json::Record<ResultFile>("ResultFile")
        .field("id", &ResultFile::id)
        .field("version", &ResultFile::version)
        .field("state", &ResultFile::state)
        .field("reason", &ResultFile::reason, json::omit_empty);
}

// The result as the server reads it: only an answer to a request reads.
struct AnswerFile {
    std::string id;
    std::string version;
    TaskState state = TaskState::Refused;
    std::optional<std::string> reason;
};
inline auto json_record(json::tag<AnswerFile>) {
    return json::Record<AnswerFile>("AnswerFile")
        .field("id", &AnswerFile::id)
        .field("version", &AnswerFile::version)
        .field("state", &AnswerFile::state)
        .field("reason", &AnswerFile::reason);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Takes 1 to 64 ASCII letters, digits and hyphens, which covers the usual 36-character text of a
// UUID.
bool well_formed_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!is_ascii_alnum(c) && c != '-') return false;
    return true;
}

// A first sieve before the version parser: "1.2.0-rc.1+5" passes, "1.2/3" does not. Passing is not
// enough, as ".." holds only permitted characters too; parse_version still decides.
bool version_characters(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    for (char c : version)
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Owns one descriptor and closes it on every return path. It may hold the -1 of a failed open, and
// it cannot be copied, as two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// An empty file is no error here and gives an empty string; rejecting it is left to the caller's
// parser.
std::expected<std::string, std::string> read_capped_file(const fs::path& path, std::size_t max_bytes) {
    const std::string shown = path.string();
    // O_NONBLOCK: a FIFO in the file's place must not hold the reader.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        // Saved at once, since the calls that build the error text may change errno.
        const int code = errno;
        // O_NOFOLLOW makes a link in the last path component fail with ELOOP. Links in the folders
        // above it are still followed.
        if (code == ELOOP) return std::unexpected(fmt::format("{} is not a plain file", shown));
        return std::unexpected(fmt::format("{}: {}", shown, errno_text(code)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(fmt::format("{}: {}", shown, errno_text(errno)));
    // A directory can be opened for reading, so it is turned away here and not by the open.
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))
        return std::unexpected(fmt::format("{} is not a plain file", shown));
    // Refuses early on the reported size. The size is signed, so it is tested for being positive
    // before the cast; the count of bytes really read decides again below, as a file can grow
    // meanwhile.
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return std::unexpected(fmt::format("{} is larger than expected", shown));

    // One byte of room beyond the cap tells a full file from one too large: with a cap of 4096,
    // reading 4096 bytes passes and reading 4097 is refused.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A signal cut the call short before it read anything, so it is tried again; short
            // reads simply add up in got.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("{}: {}", shown, errno_text(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return std::unexpected(fmt::format("{} is larger than expected", shown));
    bytes.resize(got);
    return bytes;
}

// Gives back the very bytes it wrote, so a caller can check the copy's content without opening
// either file again.
std::expected<std::string, std::string> copy_capped_file(const fs::path& source, const fs::path& target,
                                                         std::size_t max_bytes) {
    auto bytes = read_capped_file(source, max_bytes);
    if (!bytes) return bytes;
    if (auto written = update::write_plain_file(target, *bytes); !written)
        return std::unexpected(fmt::format("{}: {}", target.string(), written.error().message()));
    return bytes;
}

// Each call makes a new id and replaces the request before it. The version is written as given;
// its form is checked when the request is read.
Result<std::string> write_install_request(const fs::path& staging_folder, std::string_view version) {
    std::string id = new_uuid_v4();
    std::error_code ec;
    fs::create_directories(staging_folder, ec);
    if (ec) return fail(ec.message());
    auto text = json::write_compact(RequestFile{id, std::string(version)});
    if (auto written = update::write_plain_file(staging_folder / "request.json", text); !written)
        return std::unexpected(written.error());
    return id;
}

std::expected<InstallRequest, std::string> read_install_request(const fs::path& staging_folder) {
    auto bytes = read_capped_file(staging_folder / "request.json", kTaskFileCap);
    if (!bytes) return std::unexpected(bytes.error());
    auto request = json::read<RequestFile>(*bytes);
    if (!request) return std::unexpected(fmt::format("request: {}", request.error().text()));
    if (!well_formed_id(request->id)) return std::unexpected(std::string("request: malformed id"));
    std::optional<update::Version> parsed;
    if (version_characters(request->version)) {
        if (auto version = update::parse_version(request->version)) parsed = std::move(*version);
    }
    // Reached with nothing parsed both when the characters were refused and when the parser
    // refused, so the two cases share one text.
    if (!parsed) return std::unexpected(fmt::format("request: {} is not a version", request->version));
    return InstallRequest{std::move(request->id), std::move(request->version), std::move(*parsed)};
}

const Logger& update_platform_log() {
    static const Logger logger = log_target("tessaline_core::update::platform_linux");
    return logger;
}

std::string_view task_state_text(TaskState state) { return json_enum(json::tag<TaskState>{}).name(state); }

std::string task_result_json(const TaskResult& result) {
    return json::write_pretty(ResultFile{result.id, result.version, result.state, result.reason});
}

// The other side polls this path while the task writes, so it must find the old result or the
// whole new one, never a part.
Result<> save_task_result(const TaskResult& result, const fs::path& path) {
    return write_file_atomically(path, task_result_json(result));
}

// A poller needs no reason for a fault: a file that is missing or unreadable just means there is
// no answer yet.
std::optional<TaskResult> read_task_result(const fs::path& path) {
    auto bytes = read_capped_file(path, kTaskFileCap);
    if (!bytes) return std::nullopt;
    auto answer = json::read<AnswerFile>(*bytes);
    if (!answer) return std::nullopt;
    return TaskResult{std::move(answer->id), std::move(answer->version), answer->state, std::move(answer->reason)};
}

fs::path task_result_path(const fs::path& install_root) { return install_root / "update" / "result.json"; }

}  // namespace tessaline
