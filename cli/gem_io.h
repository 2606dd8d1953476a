// GEM images read through the codec library (<gemimg/codec.h>) from an
// input opened once: its description for `info`, and its rows for
// conversions, decoded one at a time.
#pragma once

#include <memory>

#include "cli/input_file.h"
#include "cli/rows.h"
#include "gemimg/codec.h"
#include "cli/status.h"

namespace cli {

// Reads the header of in and describes the image.
Status describeGem(InputFile &in, gemimg_info &info);
// A header's kind and planes in words: "XIMG header, 4 planes".
std::string gemKindText(const gemimg_info &info);

// The image of in as a row source: palette indexes at the file's depth with
// its palette, or 24-bit colour for true-colour kinds. Refuses an image
// beyond options.maxPixels before anything is allocated for it.
Status openGem(InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source);

// Bytes of the image as 32-bit padded rows, at most 2147483647: what the
// filter's probe reports as its size.
int32_t gemImageSize(const gemimg_info &info);

} // namespace cli
