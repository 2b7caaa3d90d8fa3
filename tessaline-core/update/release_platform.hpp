#pragma once
// The manifest's words for what a release holds: component kinds and the
// platforms whose programs it lists.

#include "update/check_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tessaline::update {

// In this order: the order of every map keyed by kind.
enum class ComponentKind : std::uint8_t { Core, App, Driver, Installer };

std::string_view component_kind_text(ComponentKind kind);
// Exact and case-sensitive; else Malformed "unknown component {}".
std::expected<ComponentKind, CheckError> parse_component_kind(std::string_view text);

enum class ReleasePlatform : std::uint8_t { LinuxX64, LinuxArm64, WindowsX64, MacosArm64, MacosX64 };

std::string_view release_platform_key(ReleasePlatform platform);
// The component kinds of a platform, in kind order.
std::span<const ComponentKind> platform_component_kinds(ReleasePlatform platform);

// The platform whose programs this build runs: none on a processor that no
// release is built for (a 32-bit ARM board must never install x86-64 programs).
std::optional<ReleasePlatform> build_release_platform();

// The file name of a component in a version folder of this build's layout.
std::string_view component_file_name(ComponentKind kind);

}  // namespace tessaline::update
