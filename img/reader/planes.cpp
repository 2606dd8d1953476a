#include "img/reader/planes.h"

#include <array>
#include <bit>
#include <cstring>

#include "img/format.h"

namespace gemimg {
namespace {

// spread8[b]: the 8 bits of b, most significant first, as 8 bytes of 0 or 1
// in memory order (pixel i of a plane byte lands in byte i).
constexpr std::array<uint64_t, 256> makeSpread8() {
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            const uint64_t bit = (b >> (7 - i)) & 1;
            const uint32_t byteIndex = std::endian::native == std::endian::little ? i : 7 - i;
            v |= bit << (8 * byteIndex);
        }
        t[b] = v;
    }
    return t;
}

// spread4[b]: the 8 bits of b as 8 nibbles of 0 or 1 in 4 bytes, pixel 2k in
// the high half of byte k, in memory order.
constexpr std::array<uint32_t, 256> makeSpread4() {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t hi = (b >> (7 - 2 * k)) & 1;
            const uint32_t lo = (b >> (6 - 2 * k)) & 1;
            const uint32_t byteIndex = std::endian::native == std::endian::little ? k : 3 - k;
            v |= (hi << 4 | lo) << (8 * byteIndex);
        }
        t[b] = v;
    }
    return t;
}

constexpr auto kSpread8 = makeSpread8();
constexpr auto kSpread4 = makeSpread4();

// Mask of the pixels of a plane byte column that lie inside the width.
uint8_t columnMask(uint32_t width, size_t column) {
    const size_t left = width - column * 8;
    return static_cast<uint8_t>(left >= 8 ? 0xFF : 0xFF00 >> left);
}

void merge8(const uint8_t *line, uint32_t width, uint8_t *row) {
    const size_t stride = planeBytes(width);
    for (size_t j = 0; j < stride; ++j) {
        const uint8_t mask = columnMask(width, j);
        uint64_t px = 0;
        for (uint32_t p = 0; p < 8; ++p) px |= kSpread8[line[p * stride + j] & mask] << p;
        const size_t left = width - j * 8;
        std::memcpy(row + j * 8, &px, left >= 8 ? 8 : left);
    }
}

void merge4(const uint8_t *line, uint32_t width, uint8_t *row) {
    const size_t stride = planeBytes(width);
    for (size_t j = 0; j < stride; ++j) {
        const uint8_t mask = columnMask(width, j);
        const uint32_t px = kSpread4[line[j] & mask] | kSpread4[line[stride + j] & mask] << 1 |
                            kSpread4[line[2 * stride + j] & mask] << 2 |
                            kSpread4[line[3 * stride + j] & mask] << 3;
        const size_t left = width - j * 8;
        std::memcpy(row + j * 4, &px, left >= 8 ? 4 : (left + 1) / 2);
    }
}

constexpr PaletteEntry rgb(uint8_t r, uint8_t g, uint8_t b) { return PaletteEntry{b, g, r, 0}; }

constexpr PaletteEntry kMono[2] = {rgb(255, 255, 255), rgb(0, 0, 0)};

constexpr PaletteEntry kGem16[16] = {
    rgb(255, 255, 255), rgb(255, 0, 0),     rgb(0, 255, 0),   rgb(255, 255, 0),
    rgb(0, 0, 255),     rgb(255, 0, 255),   rgb(0, 255, 255), rgb(170, 170, 170),
    rgb(85, 85, 85),    rgb(170, 0, 0),     rgb(0, 170, 0),   rgb(170, 170, 0),
    rgb(0, 0, 170),     rgb(170, 0, 170),   rgb(0, 170, 170), rgb(0, 0, 0),
};

// Grey level of 8-plane pixel value i: 255 minus i with its bits mirrored.
constexpr std::array<uint8_t, 256> makeGreys() {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t mirrored = 0;
        for (uint32_t b = 0; b < 8; ++b) mirrored |= ((i >> b) & 1) << (7 - b);
        t[i] = static_cast<uint8_t>(255 - mirrored);
    }
    return t;
}

constexpr auto kGreys = makeGreys();

} // namespace

size_t lineBytesFor(uint32_t planes, uint32_t width) { return planes * planeBytes(width); }

size_t rowBytesFor(uint32_t planes, uint32_t width) {
    return (static_cast<size_t>(width) * planes + 7) / 8;
}

void mergePlanes(uint32_t planes, const uint8_t *line, uint32_t width, uint8_t *row) {
    if (planes == 8) merge8(line, width, row);
    else if (planes == 4) merge4(line, width, row);
}

int32_t buildPalette(uint32_t planes, PaletteEntry *entries) {
    switch (planes) {
    case 1:
        std::memcpy(entries, kMono, sizeof kMono);
        return 2;
    case 4:
        std::memcpy(entries, kGem16, sizeof kGem16);
        return 16;
    case 8:
        for (size_t i = 0; i < 256; ++i) entries[i] = rgb(kGreys[i], kGreys[i], kGreys[i]);
        return 256;
    default:
        return 0;
    }
}

void paletteFromXimg(const uint8_t *words, int32_t count, PaletteEntry *entries) {
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *w = words + 6 * i;
        entries[i] = rgb(ximgLevel(readBe16(w)), ximgLevel(readBe16(w + 2)), ximgLevel(readBe16(w + 4)));
    }
}

} // namespace gemimg
