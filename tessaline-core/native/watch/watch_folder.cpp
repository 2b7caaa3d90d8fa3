#include "native/watch/watch_folder.hpp"

#include "logging/logging.hpp"
#include "platform/folders.hpp"

#include <vector>

namespace tessaline::native {

namespace {

const Logger& logger() {
    static const Logger logger = log_target("tessaline_core::watch");
    return logger;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive prefix as Windows paths begin with one ("C:", "c:name").
bool is_drive(std::string_view component) {
    if (component.size() < 2 || component[1] != ':') return false;
    const char c = component[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<std::filesystem::path> resolve_watch_folder(const std::optional<std::filesystem::path>& option,
                                                          const std::optional<json::Value>& cncrc,
                                                          const std::filesystem::path& base) {
    std::filesystem::path candidate;
    const json::Value* configured = cncrc ? cncrc->find("watchDirectory") : nullptr;
    if (option) {
        candidate = *option;
    } else if (configured && configured->is_string() && !configured->as_string().empty()) {
        candidate = configured->as_string();
    } else {
        candidate = base / "Tessaline";
        std::error_code error;
        std::filesystem::create_directories(candidate, error);
        if (error) {
            logger()->error("could not create the watch folder {}: {}", candidate.string(), error.message());
            return std::nullopt;
        }
    }
    std::error_code error;
    if (!std::filesystem::is_directory(candidate, error)) {
        logger()->error("the watch folder {} does not exist", candidate.string());
        return std::nullopt;
    }
    logger()->info("serving G-code files from {}", candidate.string());
    return candidate;
}

std::filesystem::path watch_folder_base() { return platform::profile_dir().value_or("."); }

std::optional<std::string> relative_in_watch_folder(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t at = 0;
    while (at < name.size()) {
        if (is_separator(name[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view component = name.substr(at, end - at);
        at = end;
        if (is_drive(component)) return std::nullopt;
        if (component == ".") continue;
        if (component == "..") {
            if (components.empty()) return std::nullopt;
            components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string relative;
    for (const auto component : components) {
        if (!relative.empty()) relative += '/';
        relative += component;
    }
    return relative;
}

std::optional<std::filesystem::path> resolve_in_watch_folder(const std::filesystem::path& folder,
                                                             std::string_view name) {
    auto relative = relative_in_watch_folder(name);
    if (!relative) return std::nullopt;
    if (relative->empty()) return folder;
    return folder / *relative;
}

}  // namespace tessaline::native
