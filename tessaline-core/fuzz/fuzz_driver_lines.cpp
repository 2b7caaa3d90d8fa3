// Arbitrary bytes as one line of the machine driver's output, and as the data
// of each machine event and of the first snapshot: never a crash. The same
// bytes as a stream read in pieces: its lines give back every byte in order,
// none longer than the limit, none with an LF but at its end.

#include "driver/channel/lines.hpp"
#include "driver/channel/records.hpp"
#include "driver/channel/wire.hpp"

#include <tessaline/json/reader.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_cut_into_lines(std::string_view input) {
    if (input.size() < 2) return;
    // the first byte picks the limit, the second the size of the pieces read
    const std::size_t limit = static_cast<unsigned char>(input[0]) % 16 + 1;
    const std::size_t piece = static_cast<unsigned char>(input[1]) % 32 + 1;
    input.remove_prefix(2);
    tessaline::DriverLineSplitter splitter(limit);
    std::string joined;
    bool ended = false;  // a line after one cut short of its LF but not at the limit
    auto take = [&](std::string_view line) {
        if (ended || line.empty() || line.size() > limit) std::abort();
        const auto lf = line.find('\n');
        if (lf != std::string_view::npos && lf + 1 != line.size()) std::abort();
        if (lf == std::string_view::npos && line.size() != limit) ended = true;
        joined.append(line);
    };
    for (std::string_view rest = input; !rest.empty();) {
        const auto n = std::min(piece, rest.size());
        splitter.feed(rest.substr(0, n), take);
        rest.remove_prefix(n);
    }
    splitter.finish(take);
    if (joined != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    (void)split_driver_line(input);
    check_cut_into_lines(input);
    if (auto value = json::parse(input)) {
        (void)decode_driver_snapshot(*value);
        (void)decode_sender_status(*value);
        for (std::size_t kind = 0; kind < kDriverEventKinds; ++kind) (void)decode_event_data(kind, *value);
    }
    return 0;
}
