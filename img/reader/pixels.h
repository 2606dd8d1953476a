// Rows of palette indexes as colours. A table per palette turns each byte of
// an index row into the colours of all the pixels it holds at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/format.h"

namespace gemimg {

// Colour bytes of one pixel: 3 (RGB) or 4 (RGBA, alpha 255).
struct ColourTable {
    uint32_t bits = 0;          // of the index rows: 1, 4 or 8
    uint32_t pixelBytes = 0;    // 3 or 4
    uint32_t pixelsPerByte = 0; // 8, 2 or 1
    // For each index byte, the colours of its pixels one after another.
    alignas(16) uint8_t colours[256][32];
};

// Builds the table for rows at `bits` per pixel (1, 4 or 8). Indexes past
// the palette's size are black.
void buildColourTable(const Palette &palette, uint32_t bits, uint32_t pixelBytes, ColourTable &table);

// The colours of `width` pixels of an index row into out, table.pixelBytes a
// pixel. Nothing is stored past them.
void indexesToColours(const uint8_t *row, uint32_t width, const ColourTable &table, uint8_t *out);

} // namespace gemimg
