// Converting one file into another, each format chosen by its extension.
#pragma once

#include <string>

#include "cli/formats.h"
#include "toolkit/bitmap.h"
#include "toolkit/filter_module.h"
#include "toolkit/mono.h"
#include "toolkit/status.h"

namespace cli {

struct ConvertOptions {
    toolkit::MonoOptions mono;
    // Planes of GEM files written (--planes): 0 for the fewest that keep the
    // picture, or 1, 2, 4, 8, 24. One plane goes through fltSave's threshold
    // or dither; the others through the codec library's encoder.
    int32_t planes = 0;
    // Resolution for images whose source has none; 0 for the default
    // (150 dpi in GEM files, no pHYs in PNG files).
    int32_t dpi = 0;
};

// Reads an image of the given format into a bitmap. `filter` is needed for
// GEM images only.
toolkit::Status readImage(const toolkit::FilterModule *filter, Format format, const std::string &path,
                          toolkit::Bitmap &bitmap);

// Writes the bitmap to path through a temporary file renamed into place.
toolkit::Status writeImage(const toolkit::FilterModule *filter, Format format, const std::string &path,
                           toolkit::Bitmap &bitmap, const ConvertOptions &options);

// Both, with the formats taken from the extensions.
toolkit::Status convertFile(const toolkit::FilterModule *filter, const std::string &in, const std::string &out,
                            const ConvertOptions &options);

} // namespace cli
