#pragma once
// How a program enters the program store: one writer streams the bytes into
// `upload-<uuid>.part` while hashing them, counting their lines and holding
// them to a size limit, then renames the file to its content name and hands
// back a counted handle. Its producers: an upload's body (a queue of chunks),
// a text in memory (a macro) and an opened file (a watched file). The product
// builder writes through the same writer, with a runs file beside the
// program.
//
// Whatever the outcome, no ".part" file is left behind, and an answered
// arrival survives a power loss: the folder is flushed after the rename.

#include "error.hpp"
#include "job/line_count.hpp"
#include "job/program_store.hpp"
#include "runtime/channel.hpp"

#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/product_writer.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::job {

// The largest program that arrives: 256 MiB.
inline constexpr std::uint64_t kProgramSizeLimit = 268435456;

// Why an arriving program is not stored.
class ProgramError {
public:
    enum class Kind {
        Empty,     // "Empty G-code"
        TooLarge,  // "The program is larger than {limit / 1 MiB} MB"
        Mismatch,  // "The program arrived changed: its sha256 is {computed}, not {claimed}"
        Io,        // "Cannot store the program: {error}"
    };

    static ProgramError empty() { return ProgramError(Kind::Empty); }
    static ProgramError too_large(std::uint64_t limit);
    static ProgramError mismatch(std::string claimed, std::string computed);
    static ProgramError io(std::string error);

    Kind kind() const { return kind_; }
    std::uint64_t limit() const { return limit_; }           // TooLarge: bytes
    const std::string& claimed() const { return claimed_; }   // Mismatch
    const std::string& computed() const { return computed_; } // Mismatch
    const std::string& io_error() const { return io_error_; } // Io: the operating system's text

    friend bool operator==(const ProgramError&, const ProgramError&) = default;

private:
    explicit ProgramError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::uint64_t limit_ = 0;
    std::string claimed_;
    std::string computed_;
    std::string io_error_;
};

std::string program_error_text(const ProgramError& error);

using ProgramArrival = std::expected<ProgramHandle, ProgramError>;

// The program writer: one arrival, from its creation to its handle.
class ProgramWriter final : public cnc::io::ByteWriter {
public:
    // Creates the programs folder when missing and `upload-<uuid>.part`.
    [[nodiscard]] static std::expected<ProgramWriter, ProgramError> start(ProgramStore& store,
                                                                          std::uint64_t limit = kProgramSizeLimit);
    ProgramWriter(ProgramWriter&&) noexcept;
    ProgramWriter& operator=(ProgramWriter&&) = delete;
    ~ProgramWriter() override;  // removes the ".part" files that are left

    // Counts, hashes and writes one piece, whole. Passing the limit fails the
    // write, and the arrival with `TooLarge`.
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> piece) override;
    // Nothing to do: the bytes reach the disk in `finish`.
    cnc::io::IoResult<void> flush() override { return {}; }

    // The runs file `runs-<uuid>.part` beside the program, created on first
    // use; `finish` flushes it and moves it to `<sha256>.runs.json`.
    [[nodiscard]] cnc::io::IoResult<cnc::io::ByteWriter*> runs_file();

    // The failure that ends a copy whose read or write failed with `error`.
    ProgramError copy_failure(const cnc::io::IoError& error) const;

    // Ends the arrival: refuses an empty or too large program, and one whose
    // SHA-256 differs from the claimed one (ASCII case ignored); otherwise
    // puts the program (and its runs file) in place and gives a handle.
    [[nodiscard]] ProgramArrival finish(std::optional<std::string_view> claimed = std::nullopt);

private:
    class PartFile;
    ProgramWriter(ProgramStore& store, std::uint64_t limit, std::filesystem::path upload_part,
                  std::filesystem::path runs_part);

    std::shared_ptr<ProgramStore> store_;
    std::uint64_t limit_;
    std::filesystem::path upload_part_;
    std::filesystem::path runs_part_;
    std::unique_ptr<PartFile> program_;
    std::unique_ptr<PartFile> runs_;
    Sha256 hash_;
    std::uint64_t bytes_ = 0;
    bool too_large_ = false;
    LineCount lines_;
};

// Copies a source through a writer to its end and finishes it.
[[nodiscard]] ProgramArrival write_program_from(ProgramStore& store, cnc::io::ByteReader& source,
                                                std::optional<std::string_view> claimed = std::nullopt);

// A program held in memory.
[[nodiscard]] ProgramArrival write_program(ProgramStore& store, std::string_view bytes);

// One item of an upload's body: a chunk of bytes as the HTTP server delivered
// it, or the failure of reading the body. Dropping the last sender ends the
// body.
using UploadChunk = Result<std::string>;
inline constexpr std::size_t kUploadChunkQueueCapacity = 8;
// The queue between the upload route and `program_upload_task`: it makes the
// connection wait while the disk is slower than the network.
std::pair<QueueSender<UploadChunk>, QueueReceiver<UploadChunk>> upload_chunk_queue();

// An upload, with the sha256 the app claims for it. Runs on the blocking
// pool: it blocks its own thread on each read of the queue.
[[nodiscard]] ProgramArrival program_upload_task(ProgramStore& store, QueueReceiver<UploadChunk> chunks,
                                                 std::string_view claimed_sha256);

// The job runner's one-shot jobs for the blocking pool: a macro's text, and a
// watched file already opened (closed when the job ends). A failure is the
// error's text.
[[nodiscard]] std::expected<ProgramHandle, std::string> store_program_text(ProgramStore& store, std::string bytes);
[[nodiscard]] std::expected<ProgramHandle, std::string> import_program_file(ProgramStore& store,
                                                                            std::unique_ptr<cnc::io::ByteReader> file);

}  // namespace tessaline::job
