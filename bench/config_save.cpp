// A machine configuration save as the service task makes it: remember_connection
// on a configuration of 100 macros and a 10,000-point surface map (serialise,
// then the atomic write with its flushes), beside write_file_atomically of the
// same bytes, the floor that the flushes to disk set.
//
//   config_save [folder] [count]
// The folder (default: a new one in the system's temporary folder) should be
// on the disk the server's data folder lives on: a memory file system makes
// the flushes free.

#include "atomic_file.hpp"
#include "machine/config/connection.hpp"
#include "machine/config/machine_config.hpp"
#include "uuid.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace machine = tessaline::machine;

// Builds the configuration in memory with fixed content, apart from the macros' fresh UUIDs, so
// its encoded size hardly differs between runs.
machine::MachineConfig sample_config() {
    machine::MachineConfig config;
    config.machine_settings.emplace("probe", tessaline::json::Object{{"tools", tessaline::json::Array{}}});
    config.tool.emplace("toolChangePolicy", 2);
    for (int i = 0; i < 100; ++i) {
        tessaline::json::Object macro;
        macro.emplace("content", "G21\nG91\nG0 X10 Y" + std::to_string(i) + "\nG90\n; macro " + std::to_string(i));
        macro.emplace("id", tessaline::new_uuid_v4());
        macro.emplace("mtime", std::int64_t{1700000000000} + i);
        macro.emplace("name", "Macro " + std::to_string(i));
        config.macros.emplace_back(std::move(macro));
    }
    machine::MachineSurfaceMap map;
    // A grid of 100 by 100 points, 2.5 apart, running from 0 to 247.5 on both axes.
    for (int row = 0; row < 100; ++row) {
        for (int column = 0; column < 100; ++column) {
            const double x = column * 2.5;
            const double y = row * 2.5;
            map.probe_points.push_back({x, y});
            // The height varies from point to point in steps of 0.001: row 3, column 10 gives 221
            // steps, so -0.221 + 0.123456789 = -0.097543211. The long fraction gives the
            // serialiser many digits to write.
            map.probed_positions.push_back({x, y, -0.001 * ((row * 37 + column * 11) % 400) + 0.123456789});
        }
    }
    map.min_z = -0.276543211;
    map.max_z = 0.123456789;
    map.probed_with = machine::WorkZero{"G54", {-120.5, -80.25, -40.125}};
    map.probed_at = 1700000000123;
    config.surface_map = std::move(map);
    config.migrated = {"machineSettings", "connection", "surfaceMap", "tool", "macros"};
    return config;
}

struct Figures {
    double median_ms;
    double p99_ms;
};

// Times each call on its own and sorts the times to pick the figures. A call that returns false
// ends the process, so a failed save never counts as a fast one. The count must be at least 1,
// which main sees to.
template <class F>
Figures measure(int count, F&& body) {
    std::vector<double> ms;
    ms.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!body()) {
            std::fprintf(stderr, "a save failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // The nearest rank, rounded up and turned into an index: 200 times give (19800 + 99) / 100 - 1
    // = 197, the 198th smallest. A single time gives index 0.
    const auto p99 = std::min<std::size_t>(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1);
    // With an even count this is the upper of the two middle times, index 100 of 200.
    return {ms[ms.size() / 2], ms[p99]};
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        // mkdtemp writes the chosen name over the X's in place, so it needs a string it may
        // change.
        std::string pattern = (std::filesystem::temp_directory_path() / "config-save-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        folder = pattern;
    }
    // Text that is not a number reads as 0 and is raised to 1.
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    machine::MachineConfigStore store(folder / "tessaline-config.json", sample_config());
    // Encoded once, ahead of the timed saves, so the floor measurement below pays for no
    // serialising.
    const std::string bytes = machine::encode_machine_config(store.lock().config());
    const machine::PortOpenOptions options{"Grbl", 115200, false, std::nullopt};

    const Figures save = measure(count, [&] { return bool(machine::remember_connection(store, "tcp://10.0.0.5:23", options)); });
    // Beside the configuration file, so both measurements flush to the same file system.
    const auto floor_path = folder / "floor.json";
    const Figures floor = measure(count, [&] { return bool(tessaline::write_file_atomically(floor_path, bytes)); });
    // Takes the store's lock in each round, so the figure includes locking. Testing the result for
    // emptiness gives measure its success value.
    const Figures encode = measure(count, [&] { return !machine::encode_machine_config(store.lock().config()).empty(); });

    std::printf("configuration of %.1f KiB (100 macros, 10,000-point map) in %s, %d saves each\n",
                bytes.size() / 1024.0, folder.c_str(), count);
    std::printf("remember_connection (serialise + atomic write): median %.3f ms, p99 %.3f ms\n", save.median_ms,
                save.p99_ms);
    std::printf("write_file_atomically of the same bytes:        median %.3f ms, p99 %.3f ms\n", floor.median_ms,
                floor.p99_ms);
    std::printf("serialising alone:                              median %.3f ms, p99 %.3f ms\n", encode.median_ms,
                encode.p99_ms);
    // Only the folder made here is removed; one named by the caller stays, with the files written
    // to it.
    if (argc <= 1) std::filesystem::remove_all(folder);
    return 0;
}
