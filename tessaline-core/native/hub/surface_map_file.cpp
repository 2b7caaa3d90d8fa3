/*
 * Files a surface map under a name derived from its content and returns that name, whether the
 * file was already there or has just been written.
 */
#include "native/hub/surface_map_file.hpp"

#include "atomic_file.hpp"

#include <fstream>

namespace tessaline::hub {

Result<std::string> keep_surface_map(const std::filesystem::path& folder, const job::SurfaceMap& document) {
    std::string name = job::surface_map_name(document);
    const std::filesystem::path path = folder / (name + ".json");
    // A file that exists but cannot be opened counts as absent here, so the write is attempted.
    if (std::ifstream(path, std::ios::binary).is_open()) return name;
    if (auto written = write_file_atomically(path, job::write_surface_map_json(document)); !written)
        return std::unexpected(std::move(written.error()));
    return name;
}

}  // namespace tessaline::hub
