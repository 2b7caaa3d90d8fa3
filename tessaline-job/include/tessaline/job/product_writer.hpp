#pragma once
// The output step of a product build. Every product line passes through one
// ProductWriter: its bytes go to the output, hashed and counted as they go,
// and the line is observed for the description (pieces, links, markers,
// runtime additions), the bounds and the provenance rows. The writer keeps
// counters and small maps, never the product text.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/byte_io.hpp"
#include "tessaline/job/chain.hpp"
#include "tessaline/job/description.hpp"
#include "tessaline/job/job_error.hpp"
#include "tessaline/job/points.hpp"
#include "tessaline/job/program_marks.hpp"

namespace tessaline::job {

struct BuiltProduct {
    std::optional<Bounds> bounds;
    std::string checksum;  // lower-case hexadecimal SHA-256 of the product text
    Description description;
    std::uint64_t size = 0;   // bytes
    std::uint64_t lines = 0;  // product lines
    friend bool operator==(const BuiltProduct&, const BuiltProduct&) = default;
};

// The running SHA-256 of a byte stream.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();
    void update(std::string_view bytes);
    // Lower-case hexadecimal; the state is spent.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class ProductWriter {
public:
    ProductWriter(cnc::io::ByteWriter& output, ProvenanceSink& provenance);

    // On failure nothing is counted or hashed: "unreadable", "The product
    // cannot be written: {cause}."
    JobResult<void> write_product_text(std::string_view bytes);
    // Records one product line that has just been written. Never fails.
    void observe_product_line(const ChainLine& line);

    Description assemble_description(std::vector<Piece> pieces, std::vector<Warning> warnings) const;
    // Closes the last provenance row and flushes the output.
    JobResult<BuiltProduct> finish_product(Description description);

    std::uint64_t lines() const { return lines_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t tool_changes() const { return tool_changes_; }

private:
    void widen(std::size_t axis, double value);

    cnc::io::ByteWriter* output_;
    ProvenanceSink* provenance_;
    Sha256 hash_;
    std::uint64_t size_ = 0;
    std::uint64_t lines_ = 0;
    std::optional<ProvenanceRun> run_;
    cnc::gcode::ModalState modal_;
    TrackedPosition position_;
    std::array<std::optional<double>, 3> least_;
    std::array<std::optional<double>, 3> greatest_;
    std::optional<std::int64_t> tool_;
    std::vector<Marker> markers_;
    std::map<std::uint32_t, std::array<std::uint64_t, 2>> piece_lines_;
    std::map<std::uint32_t, std::array<std::uint64_t, 2>> link_lines_;
    std::uint64_t tool_changes_ = 0;
    std::uint64_t percent_commands_ = 0;
    std::uint64_t expressions_ = 0;
};

JobResult<void> write_product_text(ProductWriter& writer, std::string_view bytes);
void observe_product_line(ProductWriter& writer, const ChainLine& line);
Description assemble_description(const ProductWriter& writer, std::vector<Piece> pieces,
                                 std::vector<Warning> warnings);
JobResult<BuiltProduct> finish_product(ProductWriter& writer, Description description);

// The tool number of a T word: truncated toward zero, saturated to the signed
// 64-bit range, 0 for not-a-number.
std::int64_t tool_number(double value);

}  // namespace tessaline::job
