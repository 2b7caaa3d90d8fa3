// Arbitrary bytes as one line of the machine driver's output, and as the data
// of each machine event and of the first snapshot: never a crash.

#include "driver/channel/records.hpp"
#include "driver/channel/wire.hpp"

#include <tessaline/json/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    (void)split_driver_line(input);
    if (auto value = json::parse(input)) {
        (void)decode_driver_snapshot(*value);
        (void)decode_sender_status(*value);
        for (std::size_t kind = 0; kind < kDriverEventKinds; ++kind) (void)decode_event_data(kind, *value);
    }
    return 0;
}
