/*
 * Turns rows of packed palette indexes into colour pixels by way of a table that holds, for each
 * byte value, the finished colours of all its pixels. buildColourTable has to fill the table
 * first; indexesToColours then takes the packing and pixel size from it and copies a whole byte's
 * pixels at once.
 */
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
            // The leftmost pixel sits in the highest bits: with 4 bits, byte 0xA3 gives index 10,
            // then 3. Indexes past the end of the palette become black.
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

namespace {

// The colours of `whole` index bytes, kSpan colour bytes each, then of the
// first `rest` pixels of the next byte. kSpan is a constant so that each
// copy is a few plain stores.
template <size_t kSpan>
void expand(const uint8_t *row, size_t whole, size_t restBytes, const ColourTable &table, uint8_t *out) {
    for (size_t i = 0; i < whole; ++i) std::memcpy(out + i * kSpan, table.colours[row[i]], kSpan);
    // The test also avoids reading row[whole], which lies past the row when the width fills its
    // last byte.
    if (restBytes != 0) std::memcpy(out + whole * kSpan, table.colours[row[whole]], restBytes);
}

} // namespace

void indexesToColours(const uint8_t *row, uint32_t width, const ColourTable &table, uint8_t *out) {
    const size_t perByte = table.pixelsPerByte;
    const size_t whole = width / perByte;
    const size_t restBytes = (width % perByte) * table.pixelBytes;
    // One, two or eight pixels per byte at 3 or 4 bytes each give these spans; others, such as 12
    // for 2-bit indexes, take the loop below.
    switch (perByte * table.pixelBytes) {
    case 3: return expand<3>(row, whole, restBytes, table, out);
    case 4: return expand<4>(row, whole, restBytes, table, out);
    case 6: return expand<6>(row, whole, restBytes, table, out);
    case 8: return expand<8>(row, whole, restBytes, table, out);
    case 24: return expand<24>(row, whole, restBytes, table, out);
    case 32: return expand<32>(row, whole, restBytes, table, out);
    default: break;
    }
    const size_t span = perByte * table.pixelBytes;
    for (size_t i = 0; i < whole; ++i) std::memcpy(out + i * span, table.colours[row[i]], span);
    if (restBytes != 0) std::memcpy(out + whole * span, table.colours[row[whole]], restBytes);
}

} // namespace gemimg
