// Pictures made ready for the codec's encoder by the plug-ins that write GEM
// files (Qt, GIMP): the colours a picture uses, the fewest planes that hold
// them, and the packed rows at a depth.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gemimg/codec.h"

namespace gemimg_integrations {

using Colour = std::array<uint8_t, 3>;

// Rows of a picture: one palette index a byte where palette is given
// (indexes past its end are black), else red, green, blue a pixel.
struct PixelRows {
    const uint8_t *data = nullptr;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    const Colour *palette = nullptr;
    size_t paletteSize = 0;
};

// The picture as indexes, one a byte, into the colours it uses, in order
// of first use.
struct IndexedPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> indexes;
    std::vector<Colour> colours;
};

// False when the picture uses more than limit colours (at most 256).
bool indexColours(const PixelRows &rows, size_t limit, IndexedPicture &out);

// 1, 2, 4 or 8: the fewest planes with room for that many colours.
uint32_t fewestPlanes(size_t colours);

// What gemimg_encode_image takes, with the rows it points at.
struct EncoderInput {
    gemimg_image image{};
    std::vector<uint8_t> rows;
    EncoderInput() = default;
    EncoderInput(const EncoderInput &) = delete;
    EncoderInput &operator=(const EncoderInput &) = delete;
};

// The picture at 1, 2, 4 or 8 bits a pixel with its palette. One plane of
// black and white only goes out with no palette (a plain header, which every
// reader shows with a set bit black) unless tagged asks for XIMG.
void packPicture(const IndexedPicture &picture, uint32_t bits, bool tagged, EncoderInput &out);

} // namespace gemimg_integrations
