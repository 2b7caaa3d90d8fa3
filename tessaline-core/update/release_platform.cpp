/*
 * Translates component kinds and platforms into the fixed texts a release uses, and lists the
 * kinds each platform has. Kind texts are looked up by enum value and parsed back by position. The
 * switches cover every enumerator, so the return after each is reached only by a value outside the
 * enum.
 */
#include "update/release_platform.hpp"

#include <array>
#include <fmt/format.h>

namespace tessaline::update {
namespace {

// The position is the enum value, and the parser casts it back, so entries must keep the enum's
// order: "driver" at index 2 is ComponentKind::Driver.
constexpr std::array<std::string_view, 4> kKindTexts = {"core", "app", "driver", "installer"};

constexpr std::array<ComponentKind, 2> kLinuxKinds = {ComponentKind::Core, ComponentKind::Driver};
constexpr std::array<ComponentKind, 4> kWindowsKinds = {ComponentKind::Core, ComponentKind::App, ComponentKind::Driver,
                                                        ComponentKind::Installer};
constexpr std::array<ComponentKind, 3> kMacosKinds = {ComponentKind::App, ComponentKind::Driver, ComponentKind::Installer};

}  // namespace

std::string_view component_kind_text(ComponentKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::expected<ComponentKind, CheckError> parse_component_kind(std::string_view text) {
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
        if (kKindTexts[i] == text) return static_cast<ComponentKind>(i);
    }
    return std::unexpected(CheckError::malformed(fmt::format("unknown component {}", text)));
}

std::string_view release_platform_key(ReleasePlatform platform) {
    switch (platform) {
        case ReleasePlatform::LinuxX64: return "linux-x64";
        case ReleasePlatform::LinuxArm64: return "linux-arm64";
        case ReleasePlatform::WindowsX64: return "windows-x64";
        case ReleasePlatform::MacosArm64: return "macos-arm64";
        case ReleasePlatform::MacosX64: return "macos-x64";
    }
    return "linux-x64";
}

// The span points into constant arrays that live as long as the program, so callers may keep it.
std::span<const ComponentKind> platform_component_kinds(ReleasePlatform platform) {
    switch (platform) {
        case ReleasePlatform::LinuxX64:
        case ReleasePlatform::LinuxArm64: return kLinuxKinds;
        case ReleasePlatform::WindowsX64: return kWindowsKinds;
        case ReleasePlatform::MacosArm64:
        case ReleasePlatform::MacosX64: return kMacosKinds;
    }
    return {};
}

// Decided at compile time by the processor macros alone; both matches name a Linux platform.
std::optional<ReleasePlatform> build_release_platform() {
#if defined(__x86_64__)
    return ReleasePlatform::LinuxX64;
#elif defined(__aarch64__)
    return ReleasePlatform::LinuxArm64;
#else
    return std::nullopt;
#endif
}

// Not interchangeable with the kind text: the app's file name has a blank and a suffix, where its
// kind text is just "app".
std::string_view component_file_name(ComponentKind kind) {
    switch (kind) {
        case ComponentKind::Core: return "tessaline-core";
        case ComponentKind::App: return "Tessaline Server.app";
        case ComponentKind::Driver: return "tessaline-driver";
        case ComponentKind::Installer: return "installer";
    }
    return "installer";
}

}  // namespace tessaline::update
