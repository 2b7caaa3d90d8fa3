/*
 * Streams a program of unknown length into a temporary file and publishes it under the hash of its
 * content. The producers differ in where the bytes come from, but all feed a ProgramWriter piece
 * by piece and then call its finish, which checks, flushes, renames and counts the reference in
 * that order. A failure at any step before the renames returns early and leaves the cleaning up to
 * the writer's destructor. Errors travel as I/O errors while bytes are being copied and become a
 * ProgramError at the end; the text form is made for callers that want just a message.
 */
#include "job/program_arrival.hpp"

#include "job/os_error_text.hpp"
#include "uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessaline::job {
namespace {

// Used both for the pieces copied and for the file buffer, so a full piece meeting an empty buffer
// goes out at once.
constexpr std::size_t kPiece = 65536;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. Only A to Z are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Flushes a folder's entries (a rename into it) to the disk.
Result<> sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error_number = errno;
    ::close(fd);
    // Some file systems cannot flush a folder and say so with EINVAL.
    if (rc != 0 && error_number != EINVAL) return fail(os_error_text(error_number));
    return {};
}

// The body of an upload, read from its queue on the caller's thread.
class ChunkReader final : public cnc::io::ByteReader {
public:
    explicit ChunkReader(QueueReceiver<UploadChunk> chunks) : chunks_(std::move(chunks)) {}
    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // A loop and not a single test: an empty chunk must be skipped, because a read of zero
        // bytes tells the copier that the body has ended. That zero is returned once the queue has
        // no more items.
        while (offset_ == chunk_.size()) {
            auto item = chunks_.blocking_recv();
            if (!item) return std::size_t{0};
            // The body failed on the sending side; its error text is passed on as a read failure,
            // which ends the arrival.
            if (!*item) return cnc::io::io_error(cnc::io::IoErrorKind::Other, item->error().chain());
            chunk_ = std::move(**item);
            offset_ = 0;
        }
        // A chunk larger than the buffer is handed out over several reads: 100000 bytes into a
        // buffer of 65536 give 65536, then 34464. The offset never passes the chunk's size.
        const std::size_t n = std::min(buffer.size(), chunk_.size() - offset_);
        std::memcpy(buffer.data(), chunk_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    QueueReceiver<UploadChunk> chunks_;
    std::string chunk_;
    std::size_t offset_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Errors

ProgramError ProgramError::too_large(std::uint64_t limit) {
    // Each factory fills just the fields of its kind; the others keep their defaults, so comparing
    // two errors field by field stays meaningful.
    ProgramError error(Kind::TooLarge);
    error.limit_ = limit;
    return error;
}

ProgramError ProgramError::mismatch(std::string claimed, std::string computed) {
    ProgramError error(Kind::Mismatch);
    error.claimed_ = std::move(claimed);
    error.computed_ = std::move(computed);
    return error;
}

ProgramError ProgramError::io(std::string text) {
    ProgramError error(Kind::Io);
    error.io_error_ = std::move(text);
    return error;
}

std::string program_error_text(const ProgramError& error) {
    switch (error.kind()) {
        case ProgramError::Kind::Empty:
            return "Empty G-code";
        case ProgramError::Kind::TooLarge:
            // Whole mebibytes, rounded down: the default limit of 268435456 bytes reads as 256 MB.
            return fmt::format("The program is larger than {} MB", error.limit() / 1048576);
        case ProgramError::Kind::Mismatch:
            return fmt::format("The program arrived changed: its sha256 is {}, not {}", error.computed(),
                               error.claimed());
        case ProgramError::Kind::Io:
            return fmt::format("Cannot store the program: {}", error.io_error());
    }
    // Reached only by a value outside the enumeration.
    return {};
}

// ---------------------------------------------------------------------------
// The temporary files

// A ".part" file written through a 64 KiB buffer.
class ProgramWriter::PartFile final : public cnc::io::ByteWriter {
public:
    // A factory, since a constructor could not return the failure of the open. The constructor is
    // private, which is why make_unique is not used.
    static cnc::io::IoResult<std::unique_ptr<PartFile>> create(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(errno_error(errno));
        return std::unique_ptr<PartFile>(new PartFile(fd));
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() override {
        // Still open here means that finish did not get as far as closing; bytes left in the
        // buffer are dropped.
        if (fd_ >= 0) ::close(fd_);
    }

    // Nothing reaches the disk before `finish`.
    cnc::io::IoResult<void> flush() override { return {}; }

    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
        std::string_view bytes = cnc::io::text_of(data);
        while (!bytes.empty()) {
            // Takes what fits and writes out when full. With 60000 bytes buffered and 10000
            // arriving, 5536 complete the buffer and are written, and 4464 wait for the next call
            // or for finish.
            const std::size_t n = std::min(bytes.size(), kPiece - buffer_.size());
            buffer_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (buffer_.size() == kPiece) {
                if (auto written = write_out(); !written) return std::unexpected(std::move(written.error()));
            }
        }
        return data.size();
    }

    // Writes out the buffer, flushes the file to the disk and closes it.
    cnc::io::IoResult<void> finish() {
        // The order matters: fsync covers only what has been handed to the system, so the buffer
        // has to go out first.
        if (auto written = write_out(); !written) return written;
        if (::fsync(fd_) != 0) return std::unexpected(errno_error(errno));
        const int rc = ::close(fd_);
        // Cleared even if close failed, because Linux has released the number by then; a second
        // close in the destructor could hit a descriptor opened meanwhile by another thread.
        fd_ = -1;
        if (rc != 0) return std::unexpected(errno_error(errno));
        return {};
    }

private:
    explicit PartFile(int fd) : fd_(fd) { buffer_.reserve(kPiece); }

    cnc::io::IoResult<void> write_out() {
        std::string_view rest = buffer_;
        while (!rest.empty()) {
            // write may accept fewer bytes than offered, or be interrupted by a signal before
            // taking any; both cases go round again with what is left.
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_error(errno));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Keeps the reserved capacity, so the next fill does not allocate.
        buffer_.clear();
        return {};
    }

    int fd_;
    std::string buffer_;
};

// ---------------------------------------------------------------------------
// The writer

ProgramWriter::ProgramWriter(ProgramStore& store, std::uint64_t limit, std::filesystem::path upload_part,
                             std::filesystem::path runs_part)
    : store_(store.shared_from_this()),
      limit_(limit),
      upload_part_(std::move(upload_part)),
      runs_part_(std::move(runs_part)) {}

// The paths are exchanged for empty ones because a moved-from path has no specified value, and the
// destructor of the old writer would otherwise be free to unlink the files that now belong to this
// one.
ProgramWriter::ProgramWriter(ProgramWriter&& other) noexcept
    : store_(std::move(other.store_)),
      limit_(other.limit_),
      upload_part_(std::exchange(other.upload_part_, {})),
      runs_part_(std::exchange(other.runs_part_, {})),
      program_(std::move(other.program_)),
      runs_(std::move(other.runs_)),
      hash_(std::move(other.hash_)),
      bytes_(other.bytes_),
      too_large_(other.too_large_),
      lines_(other.lines_) {}

ProgramWriter::~ProgramWriter() {
    // Closes both files before their names are removed.
    program_.reset();
    runs_.reset();
    // After a successful rename neither name exists any more.
    if (!upload_part_.empty()) ::unlink(upload_part_.c_str());
    // The name is set from the start, even if no runs file was ever created; unlink then fails
    // harmlessly.
    if (!runs_part_.empty()) ::unlink(runs_part_.c_str());
}

std::expected<ProgramWriter, ProgramError> ProgramWriter::start(ProgramStore& store, std::uint64_t limit) {
    const std::filesystem::path& folder = store.folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ProgramError::io(ec.message()));
    const std::string uuid = new_uuid_v4();
    // The writer exists before its file does, so every return after this point goes through the
    // destructor's cleaning. Both names share one uuid and lie in the programs folder, which lets
    // finish publish them by rename.
    ProgramWriter writer(store, limit, folder / fmt::format("upload-{}.{}", uuid, "part"),
                         folder / fmt::format("runs-{}.{}", uuid, "part"));
    auto file = PartFile::create(writer.upload_part_);
    if (!file) return std::unexpected(ProgramError::io(file.error().message));
    writer.program_ = std::move(*file);
    return writer;
}

cnc::io::IoResult<std::size_t> ProgramWriter::write(std::span<const std::uint8_t> data) {
    const std::string_view piece = cnc::io::text_of(data);
    bytes_ += piece.size();
    // Reaching the limit exactly is allowed: with a limit of 10, pieces of 6 and 4 pass and one
    // more byte fails. The refused piece is neither hashed nor written, and the flag stays set for
    // finish and copy_failure.
    if (bytes_ > limit_) {
        too_large_ = true;
        return cnc::io::io_error(cnc::io::IoErrorKind::Other, "the program passed its size limit");
    }
    // Hash, line count and file are fed the same pieces in the same order, so they describe the
    // same bytes.
    hash_.update(piece);
    lines_.feed(piece);
    return program_->write(data);
}

cnc::io::IoResult<cnc::io::ByteWriter*> ProgramWriter::runs_file() {
    // The writer keeps ownership of the file it returns. What goes into it is not hashed and does
    // not count towards the limit.
    if (!runs_) {
        auto file = PartFile::create(runs_part_);
        if (!file) return std::unexpected(file.error());
        runs_ = std::move(*file);
    }
    return runs_.get();
}

ProgramError ProgramWriter::copy_failure(const cnc::io::IoError& error) const {
    // Passing the limit surfaces as an ordinary write error, so the flag is what tells it apart
    // from a disk failure.
    return too_large_ ? ProgramError::too_large(limit_) : ProgramError::io(error.message);
}

ProgramArrival ProgramWriter::finish(std::optional<std::string_view> claimed) {
    if (too_large_) return std::unexpected(ProgramError::too_large(limit_));
    if (bytes_ == 0) return std::unexpected(ProgramError::empty());
    // The content is flushed before the rename, so that the final name does not appear ahead of
    // its bytes if the power fails.
    if (auto done = program_->finish(); !done) return std::unexpected(ProgramError::io(done.error().message));
    if (runs_) {
        if (auto done = runs_->finish(); !done) return std::unexpected(ProgramError::io(done.error().message));
    }
    std::string name = hash_.finish_hex();
    // On a mismatch nothing has been renamed yet, and the temporary files go with the writer.
    if (claimed && !equal_ignoring_ascii_case(*claimed, name)) {
        return std::unexpected(ProgramError::mismatch(std::string(*claimed), std::move(name)));
    }

    ProgramStore& store = *store_;
    const std::filesystem::path& folder = store.folder();
    {
        // The rename and the count happen under one lock, so no other holder of it can find the
        // new program without its reference. The inner block ends the lock before the handle is
        // made.
        auto lock = lock_program_store(store);
        // If the same content is already stored, the rename replaces it with identical bytes.
        if (::rename(upload_part_.c_str(), program_path(folder, name).c_str()) != 0) {
            return std::unexpected(ProgramError::io(os_error_text(errno)));
        }
        struct stat info{};
        // Most arrivals have no runs file; a failing stat simply skips the second rename.
        if (::stat(runs_part_.c_str(), &info) == 0 &&
            ::rename(runs_part_.c_str(), program_runs_path(folder, name).c_str()) != 0) {
            // The program is in place without a reference; the next start's
            // sweep removes it.
            return std::unexpected(ProgramError::io(os_error_text(errno)));
        }
        // try_emplace leaves an existing count alone: a new name goes from 0 to 1, one already
        // open twice goes from 2 to 3.
        ++lock.open_counts().try_emplace(name, 0).first->second;
    }
    // From here the reference is the handle's: dropping it on a failure
    // below gives it back.
    ProgramHandle handle = store.adopt_counted_reference(std::move(name), bytes_, lines_.total());
    // The renames live in the folder's entries: an arrival answered before
    // they reach the disk could be lost with the power.
    if (auto synced = sync_folder(folder); !synced) {
        return std::unexpected(ProgramError::io(synced.error().message()));
    }
    return handle;
}

// ---------------------------------------------------------------------------
// The producers

ProgramArrival write_program_from(ProgramStore& store, cnc::io::ByteReader& source,
                                  std::optional<std::string_view> claimed) {
    auto writer = ProgramWriter::start(store);
    if (!writer) return std::unexpected(std::move(writer.error()));
    std::vector<std::uint8_t> piece(kPiece);
    for (;;) {
        auto got = source.read(piece);
        if (!got) {
            // An interrupted read has delivered nothing and is tried again; any other failure ends
            // the copy.
            if (got.error().kind == cnc::io::IoErrorKind::Interrupted) continue;
            return std::unexpected(writer->copy_failure(got.error()));
        }
        if (*got == 0) break;
        if (auto written = writer->write_all(std::span(piece.data(), *got)); !written) {
            return std::unexpected(writer->copy_failure(written.error()));
        }
    }
    return writer->finish(claimed);
}

ProgramArrival write_program(ProgramStore& store, std::string_view bytes) {
    auto writer = ProgramWriter::start(store);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // substr clips the last piece to what remains. An empty text skips the loop, and finish
    // refuses it as empty.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        if (auto written = writer->write_all(bytes.substr(offset, kPiece)); !written) {
            return std::unexpected(writer->copy_failure(written.error()));
        }
    }
    return writer->finish();
}

std::pair<QueueSender<UploadChunk>, QueueReceiver<UploadChunk>> upload_chunk_queue() {
    // The bound counts chunks, not bytes, so the memory held depends on how large the chunks are.
    return bounded_queue<UploadChunk>(kUploadChunkQueueCapacity);
}

ProgramArrival program_upload_task(ProgramStore& store, QueueReceiver<UploadChunk> chunks,
                                   std::string_view claimed_sha256) {
    // The reader owns the receiving end, which therefore goes away on return even if the copy
    // stopped before the end of the body.
    ChunkReader source(std::move(chunks));
    return write_program_from(store, source, claimed_sha256);
}

std::expected<ProgramHandle, std::string> store_program_text(ProgramStore& store, std::string bytes) {
    auto stored = write_program(store, bytes);
    if (!stored) return std::unexpected(program_error_text(stored.error()));
    return std::move(*stored);
}

std::expected<ProgramHandle, std::string> import_program_file(ProgramStore& store,
                                                              std::unique_ptr<cnc::io::ByteReader> file) {
    auto stored = write_program_from(store, *file);
    // Closes the file now; the parameter itself may live on until the end of the caller's
    // expression.
    file.reset();
    if (!stored) return std::unexpected(program_error_text(stored.error()));
    return std::move(*stored);
}

}  // namespace tessaline::job
