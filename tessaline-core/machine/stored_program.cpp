#include "machine/stored_program.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tessaline::machine {

namespace {

namespace cc = cnc::controller;

cc::IoError error_from_errno(int error_number) {
    const cc::IoErrorKind kind = error_number == EINTR    ? cc::IoErrorKind::Interrupted
                                 : error_number == ENOENT ? cc::IoErrorKind::NotFound
                                                          : cc::IoErrorKind::Other;
    return cc::IoError{kind, std::system_category().message(error_number)};
}

class FileReader final : public cc::ByteReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() override { ::close(fd_); }

    cc::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(error_from_errno(errno));
        return static_cast<std::size_t>(got);
    }

private:
    int fd_;
};

class FileSource final : public cc::ProgramSource {
public:
    explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}

    cc::IoResult<std::unique_ptr<cc::ByteReader>> open() const override {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(error_from_errno(errno));
        return std::make_unique<FileReader>(fd);
    }

private:
    std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<const cnc::controller::ProgramSource> program_file_source(std::filesystem::path path) {
    return std::make_shared<const FileSource>(std::move(path));
}

}  // namespace tessaline::machine
