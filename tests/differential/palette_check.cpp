// The palette tables against the per-pixel loop: index rows of 1, 4 and 8
// bits of any width, palettes of any size (indexes past them black), into
// RGB and RGBA at any alignment, nothing stored past the row's pixels.
#include <algorithm>
#include <array>
#include <memory>

#include "differential/checks.h"
#include "img/reader/pixels.h"

namespace differential {

std::string checkPalette(uint64_t seed) {
    using Bytes = std::vector<uint8_t>;
    std::mt19937 rng = caseRandom(seed);
    const uint32_t bits = std::array<uint32_t, 3>{1, 4, 8}[rng() % 3];
    const uint32_t pixelBytes = rng() % 2 ? 3 : 4;
    const uint32_t width = pickWidth(rng);
    gemimg::Palette palette;
    palette.size = rng() % 3 ? 1u << bits : static_cast<uint32_t>(rng() % 257);
    for (auto &e : palette.entries) e = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    // The row alone in its memory, so that a read past it is caught.
    Bytes row((static_cast<size_t>(width) * bits + 7) / 8);
    for (auto &b : row) b = static_cast<uint8_t>(rng());
    const size_t align = rng() % 16;
    const size_t outBytes = size_t{width} * pixelBytes;
    Bytes out(align + outBytes + 64, 0xEE);

    auto table = std::make_unique<gemimg::ColourTable>();
    gemimg::buildColourTable(palette, bits, pixelBytes, *table);
    gemimg::indexesToColours(row.data(), width, *table, out.data() + align);

    const std::string what = std::to_string(width) + " pixels of " + std::to_string(bits) + " bits into " +
                             std::to_string(pixelBytes) + " bytes, palette of " + std::to_string(palette.size) + ": ";
    if (!std::all_of(out.begin(), out.begin() + static_cast<ptrdiff_t>(align), [](uint8_t b) { return b == 0xEE; }) ||
        !std::all_of(out.end() - 64, out.end(), [](uint8_t b) { return b == 0xEE; }))
        return what + "stored outside the row's pixels";
    for (uint32_t x = 0; x < width; ++x) {
        const size_t bit = size_t{x} * bits;
        const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        const gemimg::Rgb c = index < palette.size ? palette.entries[index] : gemimg::Rgb{0, 0, 0};
        const uint8_t *got = out.data() + align + size_t{x} * pixelBytes;
        if (got[0] != c.r || got[1] != c.g || got[2] != c.b || (pixelBytes == 4 && got[3] != 0xFF))
            return what + "pixel " + std::to_string(x) + " (index " + std::to_string(index) + ") differs";
    }
    return {};
}

} // namespace differential
