// Plane merging and palettes: how the planes of a decoded scan line become a
// row of packed pixels, and the colours that go with each plane count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/format.h"

namespace gemimg {

// Plane counts of palette images.
inline bool isIndexedPlaneCount(int64_t planes) { return planes == 1 || planes == 2 || planes == 4 || planes == 8; }

// Bits per pixel of the rows merged from this many planes: 2 planes come as
// 4-bit indexes.
inline uint32_t indexBitsFor(uint32_t planes) { return planes == 2 ? 4 : planes; }

// Bytes of one decoded scan line: every plane holds (width + 7) / 8 bytes.
size_t lineBytesFor(uint32_t planes, uint32_t width);

// Bytes of one packed row at `bits` bits per pixel.
size_t rowBytesFor(uint32_t bits, uint32_t width);

// Merges the 2, 4 or 8 planes of line into row (4 bits per pixel for 2 and
// 4 planes, 8 for 8; pixel 0 in the high bits of byte 0). Plane p gives bit
// p of each pixel. Bits of the last plane byte beyond width are ignored; the
// low half of the last 4-bit row byte of an odd width is 0.
void mergePlanes(uint32_t planes, const uint8_t *line, uint32_t width, uint8_t *row);

// The fixed palette for a plane count: 2, 4, 16 or 256 entries (none for
// any other count). Two planes get the ST medium-resolution colours: white,
// red, green, black. Eight planes get the default palette of the Atari
// 256-colour screen modes: every real 8-plane file without a palette is a
// screenshot of one, and shows what it showed only so.
void buildPalette(uint32_t planes, Palette &palette);

// The 2^planes grey levels of a grey image (4 or 8 planes): value v is
// 255 - v * 255 / (2^planes - 1), 0 white and all planes set black.
void buildGreyPalette(uint32_t planes, Palette &palette);

// 256 greys, value v at level 255 minus v with its eight bits mirrored: the
// filter's table for 8 planes without a palette, which its hosts rely on.
void buildMirroredGreyPalette(Palette &palette);

// One XIMG palette word (0..1000, larger values clamp) as an 8-bit level.
inline uint8_t ximgLevel(uint32_t v) {
    if (v > 1000) v = 1000;
    return static_cast<uint8_t>((v * 255 + 500) / 1000);
}

// Entries from an XIMG palette: count triples of big-endian words (r, g, b).
void paletteFromXimg(const uint8_t *words, size_t count, Rgb *entries);

} // namespace gemimg
