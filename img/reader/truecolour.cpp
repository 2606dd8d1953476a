/*
 * Turns one decoded true-colour line into colour bytes. trueColourRow selects the convert instance
 * for the output order, and convert selects the pixel layout once per row, so neither choice is
 * repeated for each pixel. Each loop extracts red, green and blue and leaves their order in memory
 * to put.
 */
#include "img/reader/truecolour.h"

#include "img/format.h"

namespace gemimg {
namespace {

template <ColourOrder kOrder>
inline void put(uint8_t *out, uint8_t r, uint8_t g, uint8_t b) {
    if constexpr (kOrder == ColourOrder::bgr) {
        out[0] = b;
        out[1] = g;
        out[2] = r;
    } else {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        // The fourth byte exists only for rgba, matching the 4-byte step in convert.
        if constexpr (kOrder == ColourOrder::rgba) out[3] = 0xFF;
    }
}

// Pixel x of 15 bit planes of `stride` bytes each: plane p is bit p.
inline uint32_t planarValue(const uint8_t *line, size_t stride, uint32_t x) {
    // Pixel 0 is the top bit of its byte: x = 10 reads byte 1, shifted right by 5.
    const size_t byte = x / 8;
    const uint32_t shift = 7 - x % 8;
    uint32_t v = 0;
    for (uint32_t p = 0; p < 15; ++p) v |= ((line[p * stride + byte] >> shift) & 1u) << p;
    return v;
}

template <ColourOrder kOrder>
void convert(Pixels pixels, const uint8_t *line, uint32_t width, uint8_t *out) {
    constexpr size_t step = colourBytes(kOrder);
    switch (pixels) {
    case Pixels::rgb565:
        for (uint32_t x = 0; x < width; ++x, line += 2, out += step) {
            const uint32_t v = readBe16(line);
            // v has 16 bits, so v >> 11 needs no mask. 0xF800 gives red 31, widened to 255.
            put<kOrder>(out, widen5(v >> 11), widen6((v >> 5) & 63), widen5(v & 31));
        }
        break;
    case Pixels::rgb24:
        for (uint32_t x = 0; x < width; ++x, line += 3, out += step) put<kOrder>(out, line[0], line[1], line[2]);
        break;
    case Pixels::xrgb32:
        // The first of each four bytes is skipped.
        for (uint32_t x = 0; x < width; ++x, line += 4, out += step) put<kOrder>(out, line[1], line[2], line[3]);
        break;
    case Pixels::bgr24:
        for (uint32_t x = 0; x < width; ++x, line += 3, out += step) put<kOrder>(out, line[2], line[1], line[0]);
        break;
    case Pixels::planes15: {
        const size_t stride = planeBytes(width);
        for (uint32_t x = 0; x < width; ++x, out += step) {
            const uint32_t v = planarValue(line, stride, x);
            // Red is in the low five planes here, the reverse of rgb565: v = 31 is full red.
            put<kOrder>(out, widen5(v & 31), widen5((v >> 5) & 31), widen5(v >> 10));
        }
        break;
    }
    // Indexed lines leave out untouched.
    case Pixels::indexed: break;
    }
}

} // namespace

void trueColourRow(Pixels pixels, const uint8_t *line, uint32_t width, ColourOrder order, uint8_t *out) {
    switch (order) {
    case ColourOrder::rgb: convert<ColourOrder::rgb>(pixels, line, width, out); break;
    case ColourOrder::bgr: convert<ColourOrder::bgr>(pixels, line, width, out); break;
    case ColourOrder::rgba: convert<ColourOrder::rgba>(pixels, line, width, out); break;
    }
}

} // namespace gemimg
