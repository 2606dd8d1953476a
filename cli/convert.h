// Converting one image into another: the input opened once and read as a
// stream of rows, the output written as the rows come where both formats
// allow it, through a temporary file renamed into place.
#pragma once

#include <optional>
#include <string>

#include "cli/formats.h"
#include "cli/input_file.h"
#include "cli/memory_budget.h"
#include "cli/output_file.h"
#include "cli/rows.h"
#include "cli/temporary_files.h"
#include "cli/image/ink.h"
#include "cli/status.h"

namespace cli {

struct ConvertOptions {
    image::MonoOptions mono;
    // Planes of GEM files written (--planes): 0 for the fewest that keep the
    // picture, or 1, 2, 4, 8, 24. One plane is written as the rows come, by
    // the threshold or dither of `mono`; the others from the whole picture.
    int32_t planes = 0;
    // zlib level of PNG files written (--png-level), 0 to 9; -1 for the
    // settings each picture is fastest with at about libpng's default size.
    int32_t pngLevel = -1;
    // Resolution for images whose source has none; 0 for the default
    // (150 dpi in GEM files, no pHYs in PNG files).
    int32_t dpi = 0;
    // The largest picture read, in pixels; 0 for no limit.
    uint64_t maxPixels = kDefaultMaxPixels;
    // The formats, whatever the names say (needed for "-" and names without
    // an extension).
    std::optional<Format> from;
    std::optional<Format> to;
    // One of many conversions: inputs that are not regular files and
    // outputs that exist as something else than a regular file are refused.
    bool batch = false;
    MemoryBudget *budget = nullptr;         // shared by a batch; null for none
    TemporaryFiles *temporaries = nullptr;  // where temporary files are registered; null for the output's own
};

// Reads the picture of an open input in the given format.
Status openSource(Format format, InputFile &in, const ReadOptions &options,
                           std::unique_ptr<RowSource> &source);

// The planes a GEM output gets: options.planes, except that a PBM (black
// and white, always) takes one plane by --planes auto, written row by row.
int32_t planesFor(Format from, const image::Bitmap &layout, const ConvertOptions &options);

// True when writing `to` takes the whole picture: a palette PNG whose
// palette the pixels decide (pngNeedsWhole), and GEM files whose planes and
// palette are chosen from the picture: --planes auto, and 2, 4 or 8 for a
// picture that is not already a palette that fits them (--planes 1 and 24
// go a row at a time).
bool needsWhole(Format to, const image::Bitmap &layout, const ConvertOptions &options);
// Replaces source by a held copy of its picture when needsWhole(); `name`
// is the input's, for messages.
Status holdIfNeeded(Format to, const ConvertOptions &options, const std::string &name,
                             const ReadOptions &read, std::unique_ptr<RowSource> &source);

// Writes the rows into an open output in the given format; what needs the
// whole picture must get rows that hold it.
Status writeRows(Format format, RowSource &rows, OutputFile &out, const ConvertOptions &options);

// The whole conversion from the file in (or "-", standard input) to out
// (or "-", standard output), each format from options or from the name's
// extension. A conversion that went well may leave a warning about its
// input (RowSource::warning()) in *warning, when given.
Status convertFile(const std::string &in, const std::string &out, const ConvertOptions &options,
                            std::string *warning = nullptr);

} // namespace cli
