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

IoResult<void> EstimateSink::write_all(std::string_view bytes) {
    for (const char b : bytes) {
        const bool was_cr = last_was_cr_;
        last_was_cr_ = b == '\r';
        if (b == '\n' && was_cr) continue;  // the LF of a CR LF pair
        if (b == '\n' || b == '\r') {
            end_line();
        } else {
            buffer_.push_back(b);
        }
    }
    return {};
}

Estimate EstimateSink::take_estimate() {
    end_line();
    return finish_estimate(collector_);
}

}  // namespace tessaline::job
