#pragma once
// The take-over of an earlier install: an earlier server kept its
// configuration and state files in the user's profile folder; the tray
// program and the service keep them in the shared data folder. As long as
// the data folder holds no .cncrc and the profile folder holds one, the five
// files are copied over.

#include "options/paths.hpp"
#include "error.hpp"

#include <array>
#include <filesystem>
#include <string_view>

namespace tessaline::tray {

// In copy order.
inline constexpr std::array<std::string_view, 5> kTakeOverFiles{
    ".cncrc", "tessaline-core.json", "tessaline-config.json", "tessaline-cert.pem", "tessaline-key.pem"};

// The source paths copied, in order (empty when there was nothing to do),
// or the first error; copies made before it stay.
TakeOverOutcome take_over_earlier_install(const std::filesystem::path& source, const std::filesystem::path& destination);

// The service install's form: the data folder exists already, nothing is
// reported on success, a failed copy is "copying <source>" caused by the
// system's error. Root copies into a folder every user may write to, so a
// link planted at a destination is refused, never followed.
[[nodiscard]] Result<> take_over_for_service_install(const std::filesystem::path& profile,
                                                     const std::filesystem::path& data_folder);

}  // namespace tessaline::tray
