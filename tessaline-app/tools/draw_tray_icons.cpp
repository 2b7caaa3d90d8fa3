// Draws the tray program's artwork at the six sides the tray uses and writes
// them as 8-bit RGBA PNG files, tray-<side>.png, into the folder given:
//
//   draw_tray_icons tessaline-core/tray/icons
//
// The artwork: a rounded slate tile holding a tessellation of six triangles
// around a centre, four by four samples a pixel. The files are committed; run
// this again only to change the artwork.

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Colour {
    float r, g, b, a;
};

// Signed distance to a rounded square of half-size h and corner radius q, centred at 0.
float rounded_square(float x, float y, float h, float q) {
    const float dx = std::fabs(x) - (h - q);
    const float dy = std::fabs(y) - (h - q);
    const float ox = std::max(dx, 0.0f), oy = std::max(dy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(dx, dy), 0.0f) - q;
}

bool in_triangle(float px, float py, const std::array<float, 6>& t) {
    auto side = [&](int i, int j) {
        return (t[2 * j] - t[2 * i]) * (py - t[2 * i + 1]) - (t[2 * j + 1] - t[2 * i + 1]) * (px - t[2 * i]);
    };
    const float a = side(0, 1), b = side(1, 2), c = side(2, 0);
    return (a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0);
}

Colour sample(float x, float y) {
    // x, y in -1..1
    if (rounded_square(x, y, 0.94f, 0.3f) > 0) return {0, 0, 0, 0};
    const Colour tile{0.12f, 0.18f, 0.25f, 1};
    const Colour light{0.36f, 0.82f, 0.78f, 1};
    const Colour pale{0.86f, 0.95f, 0.93f, 1};
    constexpr float pi = 3.14159265f;
    const float radius = 0.66f;
    for (int i = 0; i < 6; ++i) {
        const float a0 = pi / 6 + i * pi / 3, a1 = a0 + pi / 3;
        // a small inset leaves a seam between the triangles
        const float inset = 0.07f;
        const float mid = (a0 + a1) / 2;
        const float ox = inset * std::cos(mid), oy = inset * std::sin(mid);
        std::array<float, 6> t{ox, oy, ox + radius * std::cos(a0), oy + radius * std::sin(a0),
                               ox + radius * std::cos(a1), oy + radius * std::sin(a1)};
        if (in_triangle(x, y, t)) return (i % 2 == 0) ? light : pale;
    }
    return tile;
}

bool draw(unsigned side, const std::string& path) {
    std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4);
    constexpr int n = 4;
    for (unsigned row = 0; row < side; ++row) {
        for (unsigned column = 0; column < side; ++column) {
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < n; ++sy) {
                for (int sx = 0; sx < n; ++sx) {
                    const float x = ((column + (sx + 0.5f) / n) / side) * 2 - 1;
                    const float y = ((row + (sy + 0.5f) / n) / side) * 2 - 1;
                    const Colour c = sample(x, y);
                    r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
                }
            }
            std::uint8_t* p = pixels.data() + (std::size_t{row} * side + column) * 4;
            const float alpha = a / (n * n);
            p[0] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * r / a)) : 0;
            p[1] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * g / a)) : 0;
            p[2] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * b / a)) : 0;
            p[3] = static_cast<std::uint8_t>(std::lround(255 * alpha));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = side;
    image.height = side;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), image.message);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_tray_icons <folder>\n");
        return 2;
    }
    for (unsigned side : {16u, 20u, 24u, 32u, 40u, 48u}) {
        if (!draw(side, std::string(argv[1]) + "/tray-" + std::to_string(side) + ".png")) return 1;
    }
    return 0;
}
