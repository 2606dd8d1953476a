// Pixel conversions between the bitmap's depths: palette indexes to any
// bitmap depth, any bitmap row to RGB or to luminance.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "gemimg/gemimg.h"
#include "cli/image/bitmap.h"

namespace image {

// Luminance of a colour, 0 (black) to 255 (white), rounded.
inline uint8_t luminance(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}
inline uint8_t luminance(const PaletteEntry &e) { return luminance(e.red, e.green, e.blue); }

// Palette index of pixel x of a row of 1, 4 or 8 bits per pixel.
inline uint32_t indexAt(const uint8_t *row, int32_t bits, int32_t x) {
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu;
    default: return row[x];
    }
}

// The pixel values of palette entries at a direct depth (16, 24, 32), in the
// byte order of the bitmap layout read as a little-endian number.
using PaletteWords = std::array<uint32_t, 256>;
PaletteWords paletteWords(std::span<const PaletteEntry> palette, int32_t bits);

// A level c of a pixel of coverage alpha laid over white.
inline uint8_t overWhite(uint8_t c, uint8_t alpha) {
    return static_cast<uint8_t>((c * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Converts `width` palette indexes at srcBits (1, 4, 8) into dst at dstBits.
// An indexed dstBits must be srcBits or more: the indexes are kept. A direct
// dstBits (16, 24, 32) takes each pixel's colour from `table`. Bits of dst's
// last byte past the width become 0.
void convertIndexedRow(const uint8_t *src, int32_t srcBits, int32_t width, const PaletteWords &table,
                       uint8_t *dst, int32_t dstBits);

// Converts `width` pixels of blue, green, red bytes into dst at a direct
// dstBits (16, 24, 32).
void convertBgrRow(const uint8_t *src, int32_t width, uint8_t *dst, int32_t dstBits);

// Storage row `index` of the bitmap as RGB, 3 bytes a pixel.
void rowToRgb(const Bitmap &bitmap, int32_t index, uint8_t *rgb);

// Per-index luminance of the bitmap's palette; entries past colorCount are
// black, as a pixel with no colour shows.
std::array<uint8_t, 256> paletteLuminance(const Bitmap &bitmap);

// Storage row `index` as one luminance byte a pixel. `lut` is
// paletteLuminance(bitmap) for indexed bitmaps and unused otherwise.
void rowToLuminance(const Bitmap &bitmap, int32_t index, const std::array<uint8_t, 256> &lut, uint8_t *lum);

// 16-bit pixel value to 8-bit channels and back.
inline void unpack555(uint32_t v, uint8_t &r, uint8_t &g, uint8_t &b) {
    const auto expand = [](uint32_t c) { return static_cast<uint8_t>(c << 3 | c >> 2); };
    r = expand((v >> 10) & 31);
    g = expand((v >> 5) & 31);
    b = expand(v & 31);
}
inline uint32_t pack555(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint32_t>(r >> 3) << 10 | static_cast<uint32_t>(g >> 3) << 5 | static_cast<uint32_t>(b >> 3);
}

} // namespace image
