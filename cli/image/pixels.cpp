/*
 * Converts single rows between pixel layouts. Indexed sources are either repacked as indexes or
 * looked up in a table built beforehand from the palette, and direct colours are moved channel by
 * channel. Tables start zeroed and are filled just as far as the palette goes, which is how
 * indexes without an entry come out black. The functions keep no state between calls, and the
 * caller provides buffers large enough for the row.
 */
#include "cli/image/pixels.h"

#include <cstring>

namespace image {
namespace {

// Bits of a row's last byte that lie inside the width.
uint8_t lastByteMask(int32_t width, int32_t bits) {
    // Three pixels of 4 bits use 12 bits, 4 of them in the last byte, so the mask is 0xF0.
    const auto used = static_cast<uint32_t>((static_cast<int64_t>(width) * bits) % 8);
    return static_cast<uint8_t>(used == 0 ? 0xFF : 0xFF00 >> used);
}

void repackIndexes(const uint8_t *src, int32_t srcBits, int32_t width, uint8_t *dst, int32_t dstBits) {
    const size_t bytes = (static_cast<size_t>(width) * static_cast<size_t>(dstBits) + 7) / 8;
    if (srcBits == dstBits) {
        std::memcpy(dst, src, bytes);
    } else if (dstBits == 8) {
        for (int32_t x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>(indexAt(src, srcBits, x));
    } else { // 1 to 4
        // Nibbles are ORed in, so the row must start at zero. Index 1 at an even x adds 0x10, at
        // an odd x 0x01.
        std::memset(dst, 0, bytes);
        for (int32_t x = 0; x < width; ++x)
            dst[x >> 1] |= static_cast<uint8_t>(indexAt(src, 1, x) << ((x & 1) ? 0 : 4));
    }
    // A row of width 0 has no last byte to mask.
    if (bytes > 0) dst[bytes - 1] &= lastByteMask(width, dstBits);
}

} // namespace

PaletteWords paletteWords(std::span<const PaletteEntry> palette, int32_t bits) {
    PaletteWords t{};
    for (size_t i = 0; i < palette.size() && i < t.size(); ++i) {
        const PaletteEntry &e = palette[i];
        // Red 255, green 128, blue 0 gives 0x7E00 at 16 bits and 0xFF8000 at 24 or 32, where the
        // words are the same.
        t[i] = bits == 16 ? pack555(e.red, e.green, e.blue)
                          : static_cast<uint32_t>(e.blue) | static_cast<uint32_t>(e.green) << 8 |
                                static_cast<uint32_t>(e.red) << 16;
    }
    return t;
}

void convertIndexedRow(const uint8_t *src, int32_t srcBits, int32_t width, const PaletteWords &table,
                       uint8_t *dst, int32_t dstBits) {
    if (dstBits <= 8) {
        repackIndexes(src, srcBits, width, dst, dstBits);
        return;
    }
    const size_t pixelBytes = static_cast<size_t>(dstBits / 8);
    for (int32_t x = 0; x < width; ++x) {
        // The table must have been built by paletteWords for this depth, since a 5-5-5 word and an
        // 8-bit-a-channel word are not interchangeable.
        const uint32_t v = table[indexAt(src, srcBits, x)];
        uint8_t *p = dst + static_cast<size_t>(x) * pixelBytes;
        // Written byte by byte, low first, so the layout does not depend on the byte order of the
        // machine.
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        if (pixelBytes >= 3) p[2] = static_cast<uint8_t>(v >> 16);
        if (pixelBytes == 4) p[3] = 0;
    }
}

void convertBgrRow(const uint8_t *src, int32_t width, uint8_t *dst, int32_t dstBits) {
    switch (dstBits) {
    case 16:
        for (int32_t x = 0; x < width; ++x, src += 3, dst += 2) {
            // The source is blue, green, red while pack555 takes red first; the low 3 bits of a
            // channel are dropped.
            const uint32_t v = pack555(src[2], src[1], src[0]);
            dst[0] = static_cast<uint8_t>(v);
            dst[1] = static_cast<uint8_t>(v >> 8);
        }
        return;
    case 24: std::memcpy(dst, src, static_cast<size_t>(width) * 3); return;
    default:
        for (int32_t x = 0; x < width; ++x, src += 3, dst += 4) {
            std::memcpy(dst, src, 3);
            dst[3] = 0;
        }
        return;
    }
}

void rowToRgb(const Bitmap &bitmap, int32_t index, uint8_t *rgb) {
    const uint8_t *row = bitmap.row(index);
    const int32_t width = bitmap.width();
    switch (bitmap.bitsPerPixel()) {
    case 16:
        for (int32_t x = 0; x < width; ++x, rgb += 3)
            unpack555(static_cast<uint32_t>(row[2 * x] | row[2 * x + 1] << 8), rgb[0], rgb[1], rgb[2]);
        return;
    case 24:
    case 32: {
        const size_t step = static_cast<size_t>(bitmap.bitsPerPixel() / 8);
        for (int32_t x = 0; x < width; ++x, row += step, rgb += 3) {
            rgb[0] = row[2];
            rgb[1] = row[1];
            rgb[2] = row[0];
        }
        return;
    }
    default: {
        // The palette as RGB triples, once for the row; indexes past it are
        // black. Then every pixel is one lookup and a copy of three bytes.
        const BitmapRecord &r = bitmap.record();
        const int32_t bits = bitmap.bitsPerPixel();
        const int32_t entries = 1 << bits;
        // Limits the count to what the depth can index: a 1-bit bitmap with 256 colours fills 2
        // entries. A negative count fills none.
        const int32_t count = r.colorCount < entries ? r.colorCount : entries;
        uint8_t lut[256][3] = {};
        for (int32_t i = 0; i < count; ++i) {
            lut[i][0] = r.palette[i].red;
            lut[i][1] = r.palette[i].green;
            lut[i][2] = r.palette[i].blue;
        }
        if (bits == 8) {
            for (int32_t x = 0; x < width; ++x) std::memcpy(rgb + 3 * static_cast<size_t>(x), lut[row[x]], 3);
            return;
        }
        if (bits == 4) {
            int32_t x = 0;
            // Takes both pixels of a byte at a time. At width 5 the loop handles x = 0 and 2, and
            // pixel 4 is left for the line after it, in the high nibble of row[2].
            for (; x + 1 < width; x += 2, rgb += 6) {
                const uint8_t b = row[x >> 1];
                std::memcpy(rgb, lut[b >> 4], 3);
                std::memcpy(rgb + 3, lut[b & 0x0F], 3);
            }
            if (x < width) std::memcpy(rgb, lut[row[x >> 1] >> 4], 3);
            return;
        }
        for (int32_t x = 0; x < width; ++x, rgb += 3) std::memcpy(rgb, lut[indexAt(row, bits, x)], 3);
        return;
    }
    }
}

std::array<uint8_t, 256> paletteLuminance(const Bitmap &bitmap) {
    std::array<uint8_t, 256> lut{};
    const auto palette = bitmap.palette();
    // bitmap.palette() has at most 256 entries, so the index stays inside lut.
    for (size_t i = 0; i < palette.size(); ++i) lut[i] = luminance(palette[i]);
    return lut;
}

void rowToLuminance(const Bitmap &bitmap, int32_t index, const std::array<uint8_t, 256> &lut, uint8_t *lum) {
    const uint8_t *row = bitmap.row(index);
    const int32_t width = bitmap.width();
    switch (bitmap.bitsPerPixel()) {
    case 1:
        for (int32_t x = 0; x < width; ++x) lum[x] = lut[indexAt(row, 1, x)];
        return;
    case 4:
        for (int32_t x = 0; x < width; ++x) lum[x] = lut[indexAt(row, 4, x)];
        return;
    case 8:
        for (int32_t x = 0; x < width; ++x) lum[x] = lut[row[x]];
        return;
    case 16:
        for (int32_t x = 0; x < width; ++x) {
            uint8_t r, g, b;
            // The top bits of a channel are repeated below, so 31 becomes 248 | 7 = 255 and white
            // keeps full luminance; 16 becomes 132.
            unpack555(static_cast<uint32_t>(row[2 * x] | row[2 * x + 1] << 8), r, g, b);
            lum[x] = luminance(r, g, b);
        }
        return;
    default: {
        const size_t step = static_cast<size_t>(bitmap.bitsPerPixel() / 8);
        // The step is 3 or 4 bytes, which skips the unused fourth byte at 32 bits.
        for (int32_t x = 0; x < width; ++x, row += step) lum[x] = luminance(row[2], row[1], row[0]);
        return;
    }
    }
}

} // namespace image
