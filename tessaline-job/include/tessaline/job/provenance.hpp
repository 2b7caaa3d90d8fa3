#pragma once
// The provenance file "runs.json" stored beside a product: one row per text
// line, so that it is written while the product is built and read back one
// row at a time, never held whole. A stopped run traces its product line to
// the piece and source line through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tessaline/job/byte_io.hpp"
#include "tessaline/job/chain.hpp"

namespace tessaline::job {

inline constexpr std::uint32_t kProvenanceVersion = 1;

class ProvenanceWriter final : public ProvenanceSink {
public:
    // A row that cannot be written is kept as the writer's error; later rows
    // are then skipped.
    void write_row(const ProvenanceRun& row) override;

    std::uint64_t rows() const { return rows_; }
    const std::optional<cnc::io::IoError>& error() const { return error_; }

private:
    friend cnc::io::IoResult<ProvenanceWriter> begin_provenance(cnc::io::ByteWriter& output);
    friend cnc::io::IoResult<void> finish_provenance(ProvenanceWriter& writer);
    explicit ProvenanceWriter(cnc::io::ByteWriter& output) : output_(&output) {}

    cnc::io::ByteWriter* output_;
    std::uint64_t rows_ = 0;
    std::optional<cnc::io::IoError> error_;
};

// Writes the header line; no writer when it cannot be written.
cnc::io::IoResult<ProvenanceWriter> begin_provenance(cnc::io::ByteWriter& output);
void write_provenance_row(ProvenanceWriter& writer, const ProvenanceRun& row);
// The first row error, else the closing line and the flush.
cnc::io::IoResult<void> finish_provenance(ProvenanceWriter& writer);

// The two line forms of the file, shared by every reader of it so that they
// accept and refuse the same files with the same texts. Both take a line
// without its terminator.
//
// The first line: {"version": then an unsigned 32-bit decimal (an optional
// "+") up to the next "," or the end; the rest is not read. Errors (kind
// InvalidData): "not a provenance file", "provenance version {}, newer than {}".
cnc::io::IoResult<std::uint32_t> parse_provenance_header(std::string_view line);

// A following line, trimmed of white space and trailing ",": a run when it is
// "[" ... "]" whose first five fields are unsigned 64-bit decimals (each an
// optional "+" and digits, trimmed; further fields ignored); none when it is
// not bracketed, which ends the list. Error (InvalidData): "not a run: {}"
// with the trimmed line.
cnc::io::IoResult<std::optional<ProvenanceRun>> parse_provenance_row(std::string_view line);

struct TracedLine {
    std::uint64_t product_line = 0;
    std::uint64_t source_line = 0;
    std::uint32_t piece = 0;
    friend bool operator==(const TracedLine&, const TracedLine&) = default;
};

// Finds the origin of the n-th non-blank product line. It keeps both files
// open between lookups, so lookups for growing n read each file about once;
// going back reopens the file concerned. It may be moved between threads
// between lookups.
class ProvenanceReader {
public:
    // Without `runs` the product is its own source, in one piece.
    ProvenanceReader(cnc::io::ReaderOpener product, std::optional<cnc::io::ReaderOpener> runs);

    // n counts non-blank product lines from 1. None for 0, past the end of
    // the product, or when no row holds the line.
    cnc::io::IoResult<std::optional<TracedLine>> read(std::uint64_t n);

private:
    cnc::io::IoResult<std::optional<TracedLine>> lookup(std::uint64_t n);

    cnc::io::ReaderOpener product_source_;
    std::optional<cnc::io::ReaderOpener> runs_source_;
    std::unique_ptr<LineReader> product_;
    bool product_at_end_ = false;
    std::uint64_t lines_read_ = 0;
    std::uint64_t non_blank_read_ = 0;
    std::uint64_t last_non_blank_line_ = 0;
    std::unique_ptr<LineReader> runs_;
    bool header_read_ = false;
    std::optional<ProvenanceRun> run_;
};

cnc::io::IoResult<std::optional<TracedLine>> read_provenance(ProvenanceReader& reader, std::uint64_t n);

}  // namespace tessaline::job
