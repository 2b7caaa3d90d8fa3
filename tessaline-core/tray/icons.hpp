#pragma once
// The tray icon: the program's artwork at the desktop's small-icon size with
// a dot in the lower right corner coloured by the server's status, the
// artwork faded to grey while the server is stopped.

#include "error.hpp"
#include "tray/tray_types.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tessaline::tray {

// Square RGBA pixels, 4 bytes each, row by row from the top.
struct TrayImage {
    std::uint32_t side = 0;
    std::vector<std::uint8_t> pixels;
};

struct Rgb {
    std::uint8_t red, green, blue;
};

Rgb status_dot_colour(TrayStatus status);

// The side of the embedded image for a small-icon size: the smallest of 16,
// 20, 24, 32, 40 and 48 that is at least that size, 48 above it; a negative
// size counts as 16.
std::uint32_t tray_icon_side(int small_icon_size);

// The embedded PNG file of that side (one of the six).
std::span<const std::uint8_t> embedded_tray_png(std::uint32_t side);

// Decodes a PNG file that must be 8-bit RGBA and square.
[[nodiscard]] Result<TrayImage> load_tray_icon(std::span<const std::uint8_t> png);

// Grey by luma in the colour bytes, alpha times 0.6.
void fade_to_grey(std::vector<std::uint8_t>& pixels);

// A copy of the pixels with the status dot drawn, cut out of the artwork
// with a transparent gap around it.
std::vector<std::uint8_t> compose_status_icon(std::span<const std::uint8_t> pixels, std::uint32_t side, Rgb dot);

// The whole image for a status at a small-icon size.
[[nodiscard]] Result<TrayImage> status_icon_image(TrayStatus status, int small_icon_size);

// The image as an 8-bit RGBA PNG file.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(const TrayImage& image);

}  // namespace tessaline::tray
