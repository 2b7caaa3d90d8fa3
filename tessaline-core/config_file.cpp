#include "config_file.hpp"

#include <tessaline/json/reader.hpp>

#include <fstream>
#include <sstream>

namespace tessaline {

std::optional<json::Value> read_config_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto value = json::parse(text.str());
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::optional<bool> config_tls_enabled(const std::optional<json::Value>& config) {
    if (!config) return std::nullopt;
    const auto* tls = config->find("tls");
    if (!tls || !tls->is_object()) return std::nullopt;
    const auto* enabled = tls->find("enabled");
    if (!enabled) return std::nullopt;
    return enabled->if_bool();
}

std::optional<std::string> config_controller(const std::optional<json::Value>& config) {
    if (!config) return std::nullopt;
    const auto* controller = config->find("controller");
    if (!controller || !controller->is_string() || controller->as_string().empty()) return std::nullopt;
    return controller->as_string();
}

}  // namespace tessaline
