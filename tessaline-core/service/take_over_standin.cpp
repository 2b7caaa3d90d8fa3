#include "service/take_over_standin.hpp"

#include <fmt/format.h>

namespace tessaline {

Result<> take_over_for_service_install(const std::filesystem::path& profile, const std::filesystem::path& data_folder) {
    std::error_code ec;
    if (std::filesystem::exists(data_folder / ".cncrc", ec)) return {};
    if (!std::filesystem::exists(profile / ".cncrc", ec)) return {};
    for (const char* name : {".cncrc", "tessaline-core.json", "tessaline-config.json", "tessaline-cert.pem", "tessaline-key.pem"}) {
        const auto source = profile / name;
        if (!std::filesystem::exists(source, ec)) continue;
        const auto target = data_folder / name;
        // Root copies into a folder every user may write to: a link planted
        // at the destination is refused, never followed.
        if (std::filesystem::is_symlink(target, ec))
            return std::unexpected(Error(fmt::format("copying {}", source.string()), {fmt::format("{} is a link", target.string())}));
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(Error(fmt::format("copying {}", source.string()), {ec.message()}));
    }
    return {};
}

}  // namespace tessaline
