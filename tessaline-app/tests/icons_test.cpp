/*
 * Checks the steps that make a tray icon: picking an embedded PNG by size, decoding it, drawing
 * the status dot and encoding the result. Pixels are compared as exact RGBA bytes, so a change in
 * rounding or blending shows up here. The refusal cases build their PNG bytes in memory with
 * libpng and expect the exact error text.
 */
#include "tray/icons.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <string>
#include <vector>

namespace tessaline::tray {
namespace {

struct SideCase {
    std::string name;
    int size;
    std::uint32_t side;
};

class IconSide : public ::testing::TestWithParam<SideCase> {};

TEST_P(IconSide, ChoosesTheEmbeddedImage) {
    EXPECT_EQ(tray_icon_side(GetParam().size), GetParam().side);
    auto image = load_tray_icon(embedded_tray_png(GetParam().side));
    ASSERT_TRUE(image) << image.error().chain();
    EXPECT_EQ(image->side, GetParam().side);
    EXPECT_EQ(image->pixels.size(), std::size_t{GetParam().side} * GetParam().side * 4);
}

// The side is the smallest one not below the asked size: 18 gives 20 and 28 gives 32. A size past
// the largest side gets 48, as 64 does, and a negative size gets 16.
INSTANTIATE_TEST_SUITE_P(Sizes, IconSide,
                         ::testing::Values(SideCase{"Negative", -1, 16}, SideCase{"S16", 16, 16}, SideCase{"S18", 18, 20},
                                           SideCase{"S24", 24, 24}, SideCase{"S28", 28, 32}, SideCase{"S36", 36, 40},
                                           SideCase{"S44", 44, 48}, SideCase{"S64", 64, 48}),
                         [](const auto& info) { return info.param.name; });

using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel_at(const std::vector<std::uint8_t>& pixels, std::uint32_t side, std::uint32_t x, std::uint32_t y) {
    // Row by row without padding: in a 16-pixel image (15, 11) is pixel 11 * 16 + 15 = 191, at
    // byte 764. There is no range check, so x and y must be below side.
    const auto* p = pixels.data() + (std::size_t{y} * side + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

struct DotCase {
    std::string name;
    std::uint32_t x, y;
    Pixel expected;
};

class RunningDot : public ::testing::TestWithParam<DotCase> {};

TEST_P(RunningDot, OverOpaqueWhite) {
    const std::vector<std::uint8_t> white(16 * 16 * 4, 255);
    const auto out = compose_status_icon(white, 16, status_dot_colour(TrayStatus::Running));
    EXPECT_EQ(pixel_at(out, 16, GetParam().x, GetParam().y), GetParam().expected);
    EXPECT_EQ(white, std::vector<std::uint8_t>(16 * 16 * 4, 255));  // the input is not changed
}

// At the rim the dot's coverage becomes the alpha while the colour stays that of the dot, even
// over opaque white: (15, 11) is full green at alpha 127, not a paler green. The corner lies
// outside the dot and keeps its white.
INSTANTIATE_TEST_SUITE_P(Pixels, RunningDot,
                         ::testing::Values(DotCase{"Inside", 12, 12, {22, 163, 74, 255}},
                                           DotCase{"RightEdge", 15, 11, {22, 163, 74, 127}},
                                           DotCase{"BottomEdge", 13, 15, {22, 163, 74, 21}},
                                           DotCase{"Corner", 15, 15, {255, 255, 255, 255}}),
                         [](const auto& info) { return info.param.name; });

TEST(TrayIcon, StoppedFadesToGrey) {
    std::vector<std::uint8_t> red{255, 0, 0, 255};
    fade_to_grey(red);
    // The grey is a weighted brightness, 0.299 * 255 = 76 for pure red, where a plain mean would
    // give 85. The alpha drops to 60 percent: 255 * 0.6 = 153.
    EXPECT_EQ(red, (std::vector<std::uint8_t>{76, 76, 76, 153}));
}

TEST(TrayIcon, TransparentPixelFarFromTheDotStays) {
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0);
    // Colour under zero alpha cannot be seen, but code that clears or premultiplies it would fail
    // here.
    pixels[0] = 10, pixels[1] = 20, pixels[2] = 30;
    const auto out = compose_status_icon(pixels, 16, status_dot_colour(TrayStatus::Starting));
    EXPECT_EQ(pixel_at(out, 16, 0, 0), (Pixel{10, 20, 30, 0}));
}

TEST(TrayIcon, UnknownStatusTakesTheNotRespondingColour) {
    const Rgb colour = status_dot_colour(static_cast<TrayStatus>(9));
    EXPECT_EQ((std::array{colour.red, colour.green, colour.blue}), (std::array<std::uint8_t, 3>{234, 88, 12}));
}

TEST(TrayIcon, EncodedImageDecodesToTheSamePixels) {
    auto image = status_icon_image(TrayStatus::Stopped, 24);
    ASSERT_TRUE(image);
    auto png = encode_png(*image);
    ASSERT_TRUE(png);
    auto back = load_tray_icon(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->side, 24u);
    EXPECT_EQ(back->pixels, image->pixels);
}

std::vector<std::uint8_t> write_png(png_uint_32 width, png_uint_32 height, png_uint_32 format) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    // PNG_IMAGE_SIZE counts bytes, so the 16-bit format gets two per channel: 16 * 16 * 4 * 2 =
    // 2048.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 128);
    png_alloc_size_t size = 0;
    // Without a buffer libpng only reports the size needed, which the second call then takes as
    // its capacity.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> bytes(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr));
    bytes.resize(size);
    return bytes;
}

std::vector<std::uint8_t> first_bytes(std::vector<std::uint8_t> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

struct RefusalCase {
    std::string name;
    std::vector<std::uint8_t> png;
    std::string error;
};

class IconRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IconRefusal, NamesTheFault) {
    auto image = load_tray_icon(GetParam().png);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), GetParam().error);
}

// The 16 by 20 image is RGBA, so it passes the format check and fails on its shape. The GIF bytes
// outnumber the 8 of a PNG signature, so they are wrong rather than too short. Forty bytes hold
// the signature and the IHDR chunk, 8 + 25 = 33, and end inside the next chunk's header.
INSTANTIATE_TEST_SUITE_P(
    Files, IconRefusal,
    ::testing::Values(RefusalCase{"Rgb", write_png(16, 16, PNG_FORMAT_RGB), "the tray icon must be 8-bit RGBA"},
                      RefusalCase{"GreyAlpha", write_png(16, 16, PNG_FORMAT_GA), "the tray icon must be 8-bit RGBA"},
                      RefusalCase{"SixteenBit", write_png(16, 16, PNG_FORMAT_LINEAR_RGB_ALPHA),
                                  "the tray icon must be 8-bit RGBA"},
                      RefusalCase{"NotSquare", write_png(16, 20, PNG_FORMAT_RGBA), "the tray icon must be square"},
                      RefusalCase{"NotPng", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}, "Not a PNG file"},
                      RefusalCase{"Truncated", first_bytes(write_png(16, 16, PNG_FORMAT_RGBA), 40),
                                  "unexpected end of the PNG data"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaline::tray
