// PNG images through libpng.
#pragma once

#include <cstdio>
#include <string>

#include "toolkit/bitmap.h"
#include "toolkit/status.h"

namespace cli {

// Reads any PNG. Palette images stay indexed (1, 4 or 8 bits; 2-bit ones
// become 4-bit) with their palette, greys of 1 bit become a black-and-white
// 1-bit bitmap and other greys an 8-bit one with a grey palette, colour
// becomes 24 bits. Transparency is laid over white; 16-bit samples are scaled
// to 8. A pHYs chunk in pixels per metre gives the resolution.
toolkit::Status readPng(const std::string &path, toolkit::Bitmap &bitmap);

// Writes the bitmap: 1-, 4- and 8-bit bitmaps as palette images of the same
// depth with their palette, others as 8-bit RGB. The resolution, when known,
// goes into pHYs. `name` is used in messages.
toolkit::Status writePng(std::FILE *out, const toolkit::Bitmap &bitmap, const std::string &name);

// Dots per inch to pixels per metre and back, rounded.
inline uint32_t dpiToPixelsPerMetre(int32_t dpi) {
    return static_cast<uint32_t>((static_cast<int64_t>(dpi) * 5000 + 63) / 127);
}
inline int32_t pixelsPerMetreToDpi(uint32_t ppm) {
    return static_cast<int32_t>((static_cast<uint64_t>(ppm) * 127 + 2500) / 5000);
}

} // namespace cli
