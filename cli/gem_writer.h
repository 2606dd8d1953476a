// GEM files of any depth through the codec library's encoder, for
// `convert --planes`: the depth that keeps the picture exactly, or the one
// asked for with the colours reduced to fit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "toolkit/bitmap.h"
#include "toolkit/status.h"

namespace cli {

// --planes: 0 for auto, else 1, 2, 4, 8 or 24.
inline constexpr int32_t kAutoPlanes = 0;
inline bool isPlanesChoice(int32_t p) { return p == kAutoPlanes || p == 1 || p == 2 || p == 4 || p == 8 || p == 24; }

// What a picture needs: its colours (up to 257 are counted).
struct GemDepth {
    uint32_t planes = 1;
    bool plain = false; // one plane of black and white: no palette in the file
};

// The depth `auto` picks for a picture of `colours` colours (0 to 257),
// `blackAndWhite` when they are black and white or one of the two.
GemDepth autoDepth(uint32_t colours, bool blackAndWhite);

// Writes the bitmap as a GEM file to out. planes is kAutoPlanes or 2, 4, 8
// or 24 (one plane at the user's request goes through the filter's own
// threshold or dither). A picture with more colours than the planes hold is
// reduced with libimagequant, with Floyd-Steinberg dithering when `dither`.
// `name` is for messages. The resolution is the bitmap's unless xDpi and
// yDpi say otherwise (0 for the default).
toolkit::Status writeGemImage(const toolkit::Bitmap &bitmap, int32_t planes, bool dither, std::FILE *out,
                              const std::string &name, int32_t xDpi = -1, int32_t yDpi = -1);

} // namespace cli
