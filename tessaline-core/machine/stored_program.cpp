/*
 * Lets the controller library read a program file through the job library's file reader. A source
 * holds only a path: each open() opens the file anew and gives the caller a reader that owns it,
 * so a missing file is reported by open(), not when the source is made. Errors of opening and of
 * reading both pass through controller_error.
 */
#include "machine/stored_program.hpp"

#include <tessaline/job/byte_io.hpp>

namespace tessaline::machine {

namespace {

namespace cc = cnc::controller;

// Interrupted and NotFound keep their kind; any other kind arrives as Other, with its message
// still there to tell it apart.
cc::IoError controller_error(job::IoError error) {
    const cc::IoErrorKind kind = error.kind == job::IoErrorKind::Interrupted ? cc::IoErrorKind::Interrupted
                                 : error.kind == job::IoErrorKind::NotFound  ? cc::IoErrorKind::NotFound
                                                                             : cc::IoErrorKind::Other;
    return cc::IoError{kind, std::move(error.message)};
}

// The job library's file reader seen through the controller library's
// interface, so that the file is opened and read in one place.
class FileReader final : public cc::ByteReader {
public:
    explicit FileReader(std::unique_ptr<job::ByteReader> file) : file_(std::move(file)) {}

    cc::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // The cast only changes the view of the caller's buffer from unsigned bytes to char; the
        // file's reader fills it directly, and its count is returned unchanged.
        auto got = file_->read({reinterpret_cast<char*>(buffer.data()), buffer.size()});
        if (!got) return std::unexpected(controller_error(std::move(got.error())));
        return *got;
    }

private:
    std::unique_ptr<job::ByteReader> file_;
};

class FileSource final : public cc::ProgramSource {
public:
    explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}

    cc::IoResult<std::unique_ptr<cc::ByteReader>> open() const override {
        auto file = job::open_file_reader(path_);
        if (!file) return std::unexpected(controller_error(std::move(file.error())));
        return std::make_unique<FileReader>(std::move(*file));
    }

private:
    std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<const cnc::controller::ProgramSource> program_file_source(std::filesystem::path path) {
    return std::make_shared<const FileSource>(std::move(path));
}

}  // namespace tessaline::machine
