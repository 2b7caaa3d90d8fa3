#include "history/run_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace tessaline::history {

bool is_run_id(std::string_view id) {
    if (id.empty() || id.size() > kRunIdMaxLength) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::filesystem::path> run_file_path(const std::filesystem::path& history_folder, std::string_view id) {
    if (!is_run_id(id)) return std::nullopt;
    return history_folder / "jobs" / fmt::format("{}.json", id);
}

std::string write_run_file(const HistoryRunFile& file) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out);
    json::write(writer, file);
    return out;
}

json::Result<RanOf> read_ran_of(std::string_view text) { return json::read<RanOf>(text); }

json::Result<RecordOf> read_record_of(std::string_view text) { return json::read<RecordOf>(text); }

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
    if (missing) *missing = false;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        return fail(std::generic_category().message(errno));
    }
    std::string content;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(std::generic_category().message(error));
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace tessaline::history
