#include "img/reader/pixels.h"

#include <cstring>

namespace gemimg {

void buildColourTable(const Palette &palette, uint32_t bits, uint32_t pixelBytes, ColourTable &table) {
    table.bits = bits;
    table.pixelBytes = pixelBytes;
    table.pixelsPerByte = 8 / bits;
    const uint32_t mask = (1u << bits) - 1;
    for (uint32_t b = 0; b < 256; ++b) {
        uint8_t *out = table.colours[b];
        for (uint32_t i = 0; i < table.pixelsPerByte; ++i) {
            const uint32_t index = (b >> (8 - bits * (i + 1))) & mask;
            const Rgb c = index < palette.size ? palette.entries[index] : Rgb{0, 0, 0};
            out[0] = c.r;
            out[1] = c.g;
            out[2] = c.b;
            if (pixelBytes == 4) out[3] = 0xFF;
            out += pixelBytes;
        }
    }
}

void indexesToColours(const uint8_t *row, uint32_t width, const ColourTable &table, uint8_t *out) {
    const size_t perByte = table.pixelsPerByte;
    const size_t span = perByte * table.pixelBytes;
    const size_t whole = width / perByte;
    for (size_t i = 0; i < whole; ++i) std::memcpy(out + i * span, table.colours[row[i]], span);
    if (const size_t rest = width % perByte; rest != 0)
        std::memcpy(out + whole * span, table.colours[row[whole]], rest * table.pixelBytes);
}

} // namespace gemimg
