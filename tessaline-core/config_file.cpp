/*
 * Reads the configuration file into a JSON object, or into a reason why it cannot be used, and
 * picks single settings out of the result. Inspection runs from the cheapest test to the parse and
 * stops at the first obstacle, so at most one reason is given. The setting readers take the
 * optional object and give an empty result for whatever is absent, so callers can pass on a failed
 * read unchecked.
 */
#include "config_file.hpp"

#include "state_file_read.hpp"

#include <tessaline/json/reader.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessaline {

namespace {

std::string_view kind_name(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return "a boolean";
        case json::Kind::Number: return "a number";
        case json::Kind::String: return "a string";
        case json::Kind::Array: return "an array";
        default: return "an object";
    }
}

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// The members read from the file with a type that is not theirs: their
// settings would be dropped as quietly as a broken file's.
std::vector<std::string> wrongly_typed_members(const json::Value& config) {
    std::vector<std::string> ignored;
    auto expect = [&](const json::Value* member, std::string_view name, json::Kind kind, std::string_view wanted) {
        // An absent member is fine and goes unreported, but one set to null is present and is
        // reported as "null".
        if (member != nullptr && member->kind() != kind)
            ignored.push_back(fmt::format("{} is {}, not {}", name, kind_name(*member), wanted));
    };
    const auto* tls = config.find("tls");
    expect(tls, "\"tls\"", json::Kind::Object, "an object");
    // Looked up only inside an object; if "tls" itself has the wrong type, the line above has
    // already reported it.
    if (tls != nullptr && tls->is_object()) expect(tls->find("enabled"), "\"tls\".\"enabled\"", json::Kind::Bool, "a boolean");
    expect(config.find("controller"), "\"controller\"", json::Kind::String, "a string");
    expect(config.find("watchDirectory"), "\"watchDirectory\"", json::Kind::String, "a string");
    return ignored;
}

}  // namespace

ConfigFileRead inspect_config_file(const std::filesystem::path& path) {
    ConfigFileRead read;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, because status can set an error for a missing path too. Links are
    // followed, so a link whose target is gone also counts as not found.
    if (status.type() == std::filesystem::file_type::not_found) return read;
    read.found = true;
    if (ec) {
        read.unusable = ec.message();
        return read;
    }
    if (std::filesystem::is_directory(status)) {
        read.unusable = "it is a folder";
        return read;
    }
    // The user's own file, which a dotfile manager may well keep as a link;
    // but never a FIFO or a device that would hold the start.
    auto text = read_state_file(path, kStateFileMaxBytes, nullptr, LinkRule::Follow);
    if (!text) {
        read.unusable = text.error().message();
        return read;
    }
    const std::string bytes = std::move(*text);
    if (bytes.empty()) {
        read.unusable = "it is empty";
        return read;
    }
    auto value = json::parse(bytes);
    if (!value) {
        // The byte-order mark is looked for only once parsing has failed, and then named in place
        // of the parser's message.
        read.unusable = bytes.starts_with("\xEF\xBB\xBF") ? std::string("it begins with a byte-order mark")
                                                          : "it is not JSON: " + value.error().text();
        return read;
    }
    if (!value->is_object()) {
        read.unusable = "it holds " + std::string(kind_name(*value)) + ", not an object";
        return read;
    }
    // Must come before the move below, which leaves the value without its contents.
    read.ignored = wrongly_typed_members(*value);
    read.config = std::move(*value);
    return read;
}

std::optional<json::Value> read_config_file(const std::filesystem::path& path) {
    return inspect_config_file(path).config;
}

// An empty result means "not set" and differs from false, which means switched off.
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
    // An empty string counts as absent, yet it is not listed in ignored, since its type is right.
    if (!controller || !controller->is_string() || controller->as_string().empty()) return std::nullopt;
    return controller->as_string();
}

// The whole name must match: "GrblHAL" does, "grbl 1.1" does not.
bool is_grbl_family_controller(std::string_view name) {
    const std::string lower = lower_ascii(name);
    return lower == "grbl" || lower == "grblhal" || lower == "fluidnc";
}

}  // namespace tessaline
