// Colour reduction for GEM files of fewer planes than a picture's colours
// need: libimagequant picks the palette, with Floyd-Steinberg dithering on
// request. libimagequant is GPL-3: only the tool links it, never the codec
// library or the filter.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/status.h"

namespace cli {

// A picture as palette indexes, one byte a pixel, rows top first.
struct IndexedPicture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> indexes;
    std::vector<std::array<uint8_t, 3>> palette; // red, green, blue
};

// Reduces `rgb` (3 bytes a pixel, rows top first) to at most maxColours
// colours (2 to 256). `name` is for messages.
Status quantize(const std::vector<uint8_t> &rgb, int32_t width, int32_t height, uint32_t maxColours,
                         bool dither, IndexedPicture &out, const std::string &name);

} // namespace cli
