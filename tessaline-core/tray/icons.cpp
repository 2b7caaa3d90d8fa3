/*
 * Makes the status icon in memory. status_icon_image picks an embedded PNG by size, decodes it
 * with libpng, fades it when the server is stopped and blends the coloured dot over it; encode_png
 * turns such an image back into a PNG. Pixels are 8-bit RGBA with colours not multiplied by alpha.
 * A libpng error is written to a DecoderError and jumps back into decode or encode, which free the
 * libpng structs. Their callers own the buffers, so these survive the jump, and turn the outcome
 * into a Result.
 */
#include "tray/icons.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <string>

namespace tessaline::tray {

namespace {

// Clamped before the cast, since converting a float outside the byte range is undefined. 2.5 gives
// 3, 255.4 gives 255 and -1 gives 0.
std::uint8_t clamp_byte(float value) {
    const float rounded = std::round(value);  // halves away from zero
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    // Stays at or below bytes.size(), because the reader advances it only after its length check.
    std::size_t offset = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // Compares with what is left instead of adding offset and length, a sum that could wrap.
    // png_error does not return, so the copy never runs short.
    if (reader->bytes.size() - reader->offset < length) png_error(png, "unexpected end of the PNG data");
    std::memcpy(out, reader->bytes.data() + reader->offset, length);
    reader->offset += length;
}

// The decoder's own message, kept in a plain buffer: the error path leaves
// through longjmp, so nothing here may need a destructor.
struct DecoderError {
    // Zeroed, so an empty text means that no message was left; encode_png tests for that.
    char text[200] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* error = static_cast<DecoderError*>(png_get_error_ptr(png));
    // A longer message is cut at 199 characters and stays terminated.
    std::snprintf(error->text, sizeof error->text, "%s", message);
    // libpng does not allow an error handler to return; the jump lands at the setjmp of decode or
    // encode.
    png_longjmp(png, 1);
}

// Given to libpng so that its default handler does not print warnings to standard error.
void on_png_warning(png_structp, png_const_charp) {}

enum class DecodeStep { Done, DecoderFailed, TooLarge, NotRgba, NotSquare };

// Only trivially destructible locals between setjmp and its longjmp.
// The row pointers live with the caller, so that nothing set after setjmp
// must survive the jump.
DecodeStep decode(MemoryReader& reader, DecoderError& error, std::vector<std::uint8_t>& out, png_uint_32& side,
                  std::vector<png_bytep>& rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(error.text, sizeof error.text, "%s", "cannot set up the PNG decoder");
        return DecodeStep::DecoderFailed;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 on the direct call and non-zero after a jump from on_png_error. png and info
    // are set before it and not changed until they are destroyed, so both are still valid on the
    // error path.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return DecodeStep::DecoderFailed;
    }
    // Checked only now, because png_error needs the jump target set above.
    if (!info) png_error(png, "cannot set up the PNG decoder");
    png_set_read_fn(png, &reader, read_from_memory);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const png_size_t row_bytes = png_get_rowbytes(png, info);
    DecodeStep step = DecodeStep::Done;
    // Keeps row_bytes * height from wrapping, which would make the buffer too small for its rows.
    // The test for height 0 guards the division.
    if (height != 0 && row_bytes > std::numeric_limits<std::size_t>::max() / height) {
        step = DecodeStep::TooLarge;
    } else if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA) {
        step = DecodeStep::NotRgba;
    } else if (width != height) {
        step = DecodeStep::NotSquare;
    } else {
        // Has to precede png_read_update_info; with it an interlaced file is read through all its
        // passes.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // A side of 16 has rows of 64 bytes and needs 1024 in all. The row pointers below point
        // into this buffer, so it must not be resized until the read is over.
        out.resize(row_bytes * height);
        rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.data() + y * row_bytes;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        // Set only after the whole file has been read.
        side = width;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return step;
}

struct MemoryWriter {
    std::vector<std::uint8_t>* bytes;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* writer = static_cast<MemoryWriter*>(png_get_io_ptr(png));
    writer->bytes->insert(writer->bytes->end(), data, data + length);
}

// Memory needs no flush, but a null pointer would select libpng's default, which treats the io
// pointer as a FILE.
void flush_memory(png_structp) {}

// Expects the pixels to fill the side, which encode_png checks first. When the write struct cannot
// be made it may return false without a message.
bool encode(const TrayImage& image, std::vector<std::uint8_t>& out, DecoderError& error, std::vector<png_bytep>& rows,
            MemoryWriter& writer) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (!info) png_error(png, "cannot set up the PNG encoder");
    writer.bytes = &out;
    png_set_write_fn(png, &writer, write_to_memory, flush_memory);
    png_set_IHDR(png, info, image.side, image.side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    rows.resize(image.side);
    // The cast only satisfies libpng's signature; writing an image does not change its rows.
    for (std::uint32_t y = 0; y < image.side; ++y)
        rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.side * 4);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Rgb status_dot_colour(TrayStatus status) {
    switch (status) {
        case TrayStatus::Stopped: return {107, 114, 128};
        case TrayStatus::Starting: return {245, 158, 11};
        case TrayStatus::Running: return {22, 163, 74};
        default: return {234, 88, 12};
    }
}

std::uint32_t tray_icon_side(int small_icon_size) {
    // Replaced before the cast below, where a negative size would become a huge number and end at
    // 48. 17 gives 20, and 41 gives 48.
    if (small_icon_size < 0) small_icon_size = 16;
    for (std::uint32_t side : {16u, 20u, 24u, 32u, 40u}) {
        if (static_cast<unsigned>(small_icon_size) <= side) return side;
    }
    return 48;
}

Result<TrayImage> load_tray_icon(std::span<const std::uint8_t> bytes) {
    MemoryReader reader{bytes};
    DecoderError error;
    TrayImage image;
    png_uint_32 side = 0;
    std::vector<png_bytep> rows;
    switch (decode(reader, error, image.pixels, side, rows)) {
        case DecodeStep::DecoderFailed: return fail(error.text);
        case DecodeStep::TooLarge: return fail("image too large");
        case DecodeStep::NotRgba: return fail("the tray icon must be 8-bit RGBA");
        case DecodeStep::NotSquare: return fail("the tray icon must be square");
        case DecodeStep::Done: break;
    }
    image.side = side;
    // Rows of 8-bit RGBA take side * 4 bytes, so the size already matches; compose_status_icon
    // depends on it for its indexing.
    image.pixels.resize(std::size_t{side} * side * 4);
    return image;
}

void fade_to_grey(std::vector<std::uint8_t>& pixels) {
    // The bound skips an incomplete pixel at the end. (200, 100, 50, 255) has a luma of 124.2 and
    // becomes (124, 124, 124, 153).
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const float luma = 0.299f * pixels[i] + 0.587f * pixels[i + 1] + 0.114f * pixels[i + 2];
        const std::uint8_t grey = clamp_byte(luma);
        pixels[i] = pixels[i + 1] = pixels[i + 2] = grey;
        pixels[i + 3] = clamp_byte(0.6f * pixels[i + 3]);
    }
}

std::vector<std::uint8_t> compose_status_icon(std::span<const std::uint8_t> pixels, std::uint32_t side, Rgb dot) {
    std::vector<std::uint8_t> out(pixels.begin(), pixels.end());
    const float s = static_cast<float>(side);
    const float r = 0.24f * s;
    // Puts the dot half a pixel from the right and lower edges, leaving room for its soft rim. For
    // side 32 the radius is 7.68, the centre 23.82 and the gap 2.
    const float centre = s - r - 0.5f;
    const float gap = std::max(s / 16.0f, 1.0f);
    const std::uint8_t dot_bytes[3] = {dot.red, dot.green, dot.blue};
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            std::uint8_t* pixel = out.data() + (std::size_t{y} * side + x) * 4;
            const float a = pixel[3] / 255.0f;
            const float dx = static_cast<float>(x) + 0.5f - centre;
            const float dy = static_cast<float>(y) + 0.5f - centre;
            const float dist = std::sqrt(dx * dx + dy * dy);
            // c is how much the dot covers the pixel and k how much artwork is kept, each changing
            // over one pixel. For side 32, c falls from 1 at distance 7.18 to 0 at 8.18, and k
            // rises from 0 at 9.18 to 1 at 10.18.
            const float c = std::clamp(r - dist + 0.5f, 0.0f, 1.0f);
            const float k = std::clamp(dist - r - gap + 0.5f, 0.0f, 1.0f);
            const float b = a * k;
            // The dot laid over artwork of alpha b. Exactly on the rim c is 0.5 and b is 0, so m
            // is 0.5: the pixel takes the dot's pure colour with alpha 128.
            const float m = (1.0f - c) * b + c;
            // A fully transparent pixel keeps its colour bytes, and the division by m is avoided.
            if (m > 0.0f) {
                for (int i = 0; i < 3; ++i) pixel[i] = clamp_byte((pixel[i] * b * (1.0f - c) + c * dot_bytes[i]) / m);
            }
            pixel[3] = clamp_byte(m * 255.0f);
        }
    }
    return out;
}

Result<TrayImage> status_icon_image(TrayStatus status, int small_icon_size) {
    auto image = load_tray_icon(embedded_tray_png(tray_icon_side(small_icon_size)));
    if (!image) return image;
    // Faded before the dot is drawn, so the dot keeps its full colour.
    if (status == TrayStatus::Stopped) fade_to_grey(image->pixels);
    image->pixels = compose_status_icon(image->pixels, image->side, status_dot_colour(status));
    return image;
}

Result<std::vector<std::uint8_t>> encode_png(const TrayImage& image) {
    std::vector<std::uint8_t> out;
    DecoderError error;
    std::vector<png_bytep> rows;
    MemoryWriter writer{};
    // Without this check the row pointers could run past the end of the pixels.
    if (image.pixels.size() != std::size_t{image.side} * image.side * 4) return fail("the icon's pixels do not fill its side");
    if (!encode(image, out, error, rows, writer)) return fail(error.text[0] ? error.text : "cannot set up the PNG encoder");
    return out;
}

}  // namespace tessaline::tray
