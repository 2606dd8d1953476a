// PNG images through libpng, read and written one row at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cli/input_file.h"
#include "cli/rows.h"
#include "cli/image/bitmap.h"
#include "cli/status.h"

namespace cli {

// Reads any PNG. Palette images stay indexed (1, 4 or 8 bits; 2-bit ones
// become 4-bit) with their palette, greys of 1 bit become a black-and-white
// 1-bit picture and other greys an 8-bit one with a grey palette, colour
// becomes 24 bits. Transparency is laid over white; 16-bit samples are
// scaled to 8. A pHYs chunk in pixels per metre gives the resolution. The
// header is read here: a picture beyond options.maxPixels is refused before
// anything is allocated for it. Rows are decoded as they are asked for; an
// interlaced image is decoded whole first.
Status openPng(InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source);

// True when writing these rows needs the whole picture: palette indexes of
// 4 and 8 bits, whose colours in use decide the PNG's palette and depth;
// with keepPalette a palette with fewer entries than the depth has values,
// which the pixels decide how far to fill.
bool pngNeedsWhole(const image::Bitmap &layout, bool keepPalette = false);

// Writes the rows in the smallest form that keeps their pixels: a palette
// of the colours they use, each once, at the fewest bits (1, 2, 4, 8); greys
// as grey where their levels fit no more bits than the palette would take
// (black and white alone as 1-bit grey, more than 16 greys as 8-bit grey);
// more than 256 colours as 8-bit RGB. True colour is held as RGB until a
// 257th colour shows. keepPalette asks for the picture's own form instead:
// a palette picture at its depth with its whole palette in its order (the
// indexes as they are), true colour as RGB. The resolution, when known,
// goes into pHYs. When pngNeedsWhole(), rows must hold the whole picture.
// `name` is used in messages.
// Palettes and grey below 8 bits are compressed in bands on up to
// `threads` threads (0: one a core, at most kMostPngThreads), the file the
// same for any number: with level -1 each band as its bytes call for
// (stored, filtered runs, runs or zlib level 6; a small picture level 6,
// unfiltered or through the Up filter, whichever is smaller), with a level
// of 0 to 9 at that level, unfiltered or through the Up filter, whichever
// is smaller (level 9 also tries all the default may choose, so it is never
// larger). 8-bit grey and RGB go through libpng with its row filters, at
// zlib's default level for -1.
Status writePng(std::FILE *out, RowSource &rows, const std::string &name, int32_t level = -1,
                unsigned threads = 0, bool keepPalette = false);
inline constexpr unsigned kMostPngThreads = 8;

// Dots per inch to pixels per metre and back, rounded.
inline uint32_t dpiToPixelsPerMetre(int32_t dpi) {
    return static_cast<uint32_t>((static_cast<int64_t>(dpi) * 5000 + 63) / 127);
}
inline int32_t pixelsPerMetreToDpi(uint32_t ppm) {
    return static_cast<int32_t>((static_cast<uint64_t>(ppm) * 127 + 2500) / 5000);
}

} // namespace cli
