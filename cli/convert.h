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
#include "toolkit/filter_module.h"
#include "toolkit/mono.h"
#include "toolkit/status.h"

namespace cli {

struct ConvertOptions {
    toolkit::MonoOptions mono;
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
toolkit::Status openSource(Format format, InputFile &in, const ReadOptions &options,
                           std::unique_ptr<RowSource> &source);

// Writes the rows into an open output in the given format. `filter` is
// needed for GEM output only.
toolkit::Status writeRows(const toolkit::FilterModule *filter, Format format, RowSource &rows, OutputFile &out,
                          const ConvertOptions &options);

// The whole conversion from the file in (or "-", standard input) to out
// (or "-", standard output), each format from options or from the name's
// extension. `filter` is needed for GEM output only.
toolkit::Status convertFile(const toolkit::FilterModule *filter, const std::string &in, const std::string &out,
                            const ConvertOptions &options);

} // namespace cli
