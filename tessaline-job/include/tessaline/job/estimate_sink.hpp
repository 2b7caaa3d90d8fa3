#pragma once
// The output of a product build that only wants the product's time: the text
// is cut into lines as it arrives and each non-blank line feeds the estimate.
// It holds at most the line being written, never the product.

#include <string>
#include <string_view>

#include "tessaline/job/byte_io.hpp"
#include "tessaline/job/estimate.hpp"

namespace tessaline::job {

class EstimateSink final : public cnc::io::ByteWriter {
public:
    explicit EstimateSink(const EstimateSettings& settings);

    // Takes every byte; never fails.
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
    cnc::io::IoResult<void> flush() override { return {}; }

    // Feeds the text after the last line end as a last line, then finishes.
    Estimate take_estimate();

    // The text after the last line end.
    std::string_view pending() const { return buffer_; }
    // Lines fed to the estimate so far.
    std::uint64_t lines_fed() const { return fed_; }

private:
    void end_line();

    EstimateCollector collector_;
    std::string buffer_;
    bool last_was_cr_ = false;
    std::uint64_t fed_ = 0;
};

}  // namespace tessaline::job
