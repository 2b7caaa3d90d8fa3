#pragma once
// Stand-ins for the install layout's helpers until they land; removed then.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaline {

std::filesystem::path stable_program_path(const std::filesystem::path& program);
// The root of the managed install the program runs from, if it does.
std::optional<std::filesystem::path> managed_install_root(const std::filesystem::path& program);

}  // namespace tessaline

namespace tessaline {
// Whether text is a semantic version.
bool is_version_text(std::string_view text);
}  // namespace tessaline
