// Netpbm images: PBM, PGM, PPM (plain and raw) and PAM, read and written one
// row at a time.
#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/formats.h"
#include "cli/input_file.h"
#include "cli/rows.h"
#include "cli/image/bitmap.h"
#include "cli/image/ink.h"
#include "cli/status.h"

namespace cli {

// Reads any netpbm image (P1 to P7), whatever the extension says.
// PBM gives 1-bit rows (0 white, 1 black), PGM 8-bit ones with 256 greys,
// PPM 24 bits; PAM by its depth and maximum value: black and white (depth
// 1, maximum 1) 1 bit (0 black, 1 white), greys 8 bits, RGB 24 bits, alpha
// laid over white. Samples are scaled to 8 bits. The header is read here; a
// picture beyond options.maxPixels is refused before anything is allocated.
Status openNetpbm(InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source);

// Writes the rows as a raw PBM (ink from the 1-bit conversion), PGM
// (luminance), PPM (RGB) or PAM (black and white, grey or RGB, whichever
// holds the palette's colours). `name` is used in messages.
Status writeNetpbm(std::FILE *out, Format format, RowSource &rows, const image::MonoOptions &mono,
                            const std::string &name);

// The PAM tuple type that holds the colours of a layout exactly.
enum class PamKind { blackAndWhite, grayscale, rgb };
PamKind pamKindFor(const image::Bitmap &layout);

} // namespace cli
