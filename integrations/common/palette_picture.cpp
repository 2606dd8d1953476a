/*
 * Turns picture rows into what the encoder takes. indexColours reduces them to one index a byte
 * plus the list of colours used, and packPicture squeezes those indexes to a chosen depth and
 * attaches the palette. fewestPlanes gives the smallest depth for a colour count; packPicture does
 * not check its depth, so every index must fit in it.
 */
#include "palette_picture.h"

#include <algorithm>
#include <unordered_map>

namespace gemimg_integrations {

namespace {

constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};

uint32_t key(const Colour &c) { return uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2]; }

} // namespace

bool indexColours(const PixelRows &rows, size_t limit, IndexedPicture &out) {
    // An index is stored in one byte, so no more than 256 colours can be told apart.
    limit = std::min<size_t>(limit, 256);
    out.width = rows.width;
    out.height = rows.height;
    out.indexes.assign(size_t{rows.width} * rows.height, 0);
    out.colours.clear();
    std::unordered_map<uint32_t, uint8_t> seen;
    std::array<int, 256> fromPalette;
    fromPalette.fill(-1);
    const auto indexOf = [&](const Colour &colour) -> int {
        const auto found = seen.find(key(colour));
        if (found != seen.end()) return found->second;
        // Tested after the lookup, so a full list still accepts the colours it already holds.
        if (out.colours.size() == limit) return -1;
        const auto index = static_cast<uint8_t>(out.colours.size());
        seen.emplace(key(colour), index);
        out.colours.push_back(colour);
        return index;
    };
    for (uint32_t y = 0; y < rows.height; ++y) {
        const uint8_t *line = rows.data + rows.stride * y;
        uint8_t *to = out.indexes.data() + size_t{rows.width} * y;
        for (uint32_t x = 0; x < rows.width; ++x) {
            int index = -1;
            if (rows.palette != nullptr) {
                const uint8_t i = line[x];
                // Each palette entry is looked up once and then answered from fromPalette; entries
                // of equal colour share one index.
                if (fromPalette[i] < 0) fromPalette[i] = indexOf(i < rows.paletteSize ? rows.palette[i] : kBlack);
                index = fromPalette[i];
            } else {
                index = indexOf(Colour{line[3 * x], line[3 * x + 1], line[3 * x + 2]});
            }
            if (index < 0) return false;
            to[x] = static_cast<uint8_t>(index);
        }
    }
    return true;
}

uint32_t fewestPlanes(size_t colours) {
    for (uint32_t planes : {1u, 2u, 4u}) {
        if (colours <= (size_t{1} << planes)) return planes;
    }
    return 8;
}

void packPicture(const IndexedPicture &picture, uint32_t bits, bool tagged, EncoderInput &out) {
    const bool plain = bits == 1 && !tagged &&
                       std::all_of(picture.colours.begin(), picture.colours.end(),
                                   [](const Colour &c) { return c == kWhite || c == kBlack; });
    // A plain header's set bit is black.
    uint8_t map[256];
    for (size_t i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(i);
    // Indexes follow first use, so black may be 0 or 1 in the picture; the map makes white 0 and
    // black 1 whichever came first.
    for (size_t i = 0; plain && i < picture.colours.size(); ++i) map[i] = picture.colours[i] == kWhite ? 0 : 1;

    gemimg_image &image = out.image;
    image = gemimg_image{};
    image.width = picture.width;
    image.height = picture.height;
    image.bits_per_pixel = bits;
    if (!plain) {
        image.palette_size = static_cast<uint32_t>(picture.colours.size());
        for (size_t i = 0; i < picture.colours.size(); ++i)
            std::copy(picture.colours[i].begin(), picture.colours[i].end(), image.palette[i]);
    }
    image.stride = (size_t{picture.width} * bits + 7) / 8;
    out.rows.assign(image.stride * picture.height, 0);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t *from = picture.indexes.data() + size_t{picture.width} * y;
        uint8_t *to = out.rows.data() + image.stride * y;
        for (uint32_t x = 0; x < picture.width; ++x) {
            const size_t bit = size_t{x} * bits;
            // Pixels fill a byte from its high bits down. At 2 bits, pixel 5 starts at bit 10, so
            // it goes into byte 1, shifted left by 8 - 2 - 2 = 4. OR works because the rows start
            // zeroed.
            to[bit / 8] |= static_cast<uint8_t>(map[from[x]] << (8 - bits - bit % 8));
        }
    }
    // Points into out.rows, so that vector must stay alive and unresized while image is in use.
    image.rows = out.rows.data();
}

} // namespace gemimg_integrations
