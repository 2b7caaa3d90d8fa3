/*
 * Splits a byte stream into program lines and feeds the nonblank ones to an estimate collector.
 * write() gathers bytes in buffer_ until a CR or LF, end_line() parses and clears them, and
 * take_estimate() comes last, closing an unterminated final line before it asks for the result.
 */
#include "tessaline/job/estimate_sink.hpp"

namespace tessaline::job {

EstimateSink::EstimateSink(const EstimateSettings& settings) : collector_(new_estimate_collector(settings)) {}

void EstimateSink::end_line() {
    if (buffer_.empty()) return;
    const ProgramLine line = parse_program_line(buffer_);
    if (!is_blank_program_line(line)) {
        estimate_parsed_line(collector_, line);
        ++fed_;
    }
    buffer_.clear();
}

cnc::io::IoResult<std::size_t> EstimateSink::write(std::span<const std::uint8_t> data) {
    const std::string_view bytes = cnc::io::text_of(data);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find_first_of("\r\n", at);
        if (end != at) {
            // Ordinary bytes up to the next line end.
            const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
            buffer_.append(bytes.data() + at, stop - at);
            last_was_cr_ = false;
            at = stop;
            continue;
        }
        const char b = bytes[at++];
        const bool was_cr = last_was_cr_;
        // Kept between calls, so a CR LF pair split over two writes still ends one line.
        last_was_cr_ = b == '\r';
        if (b == '\n' && was_cr) continue;  // the LF of a CR LF pair
        end_line();
    }
    return bytes.size();
}

Estimate EstimateSink::take_estimate() {
    end_line();
    return finish_estimate(collector_);
}

}  // namespace tessaline::job
