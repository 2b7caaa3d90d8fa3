#pragma once
// Stand-in for the take-over of an earlier install until it lands; removed
// then. The service install's form: the data folder exists already, nothing
// is reported on success, a failed copy is "copying {source}".

#include "error.hpp"

#include <filesystem>

namespace tessaline {

[[nodiscard]] Result<> take_over_for_service_install(const std::filesystem::path& profile,
                                                     const std::filesystem::path& data_folder);

}  // namespace tessaline
