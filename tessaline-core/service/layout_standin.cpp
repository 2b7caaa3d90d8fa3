/*
 * Answers questions about install paths and version texts from the text alone, without looking at
 * the disk.
 */
#include "service/layout_standin.hpp"

namespace tessaline {

// /opt/t/versions/1.2.0/app becomes /opt/t/current/app; a path without "versions" two levels above
// the file is returned unchanged.
std::filesystem::path stable_program_path(const std::filesystem::path& program) {
    const auto folder = program.parent_path();
    if (folder.parent_path().filename() == "versions") return folder.parent_path().parent_path() / "current" / program.filename();
    return program;
}

std::optional<std::filesystem::path> managed_install_root(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tessaline

#include <regex>

namespace tessaline {

// The whole text must match: 1.2.3-rc.1 passes, while 1.2, v1.2.3 and 01.2.3 do not.
bool is_version_text(std::string_view text) {
    static const std::regex semver(
        R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-((0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(\+([0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*))?)");
    return std::regex_match(text.begin(), text.end(), semver);
}

}  // namespace tessaline
