#pragma once
// A probed surface as a file of the surface-map folder: "{name}.json", named
// by the SHA-256 of the document's canonical text, so that jobs and checks
// can name the map they were made with long after the machine probed again.

#include "error.hpp"

#include <tessaline/job/surface_map.hpp>

#include <filesystem>
#include <string>

namespace tessaline::hub {

// Keeps the document in `folder` and gives its name. A file of that name is
// never written again: the same name always holds the same content.
Result<std::string> keep_surface_map(const std::filesystem::path& folder, const job::SurfaceMap& document);

}  // namespace tessaline::hub
