// Many conversions at once on a pool of threads, with a progress bar on a
// terminal, one line per failed file and a summary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/convert.h"

namespace cli {

struct BatchItem {
    std::string in;
    std::string out;
    // Set when the file is refused before any work (its name clashes with
    // another input's): the message to report.
    std::string refused;
};

struct BatchResult {
    size_t converted = 0;
    size_t failed = 0;
};

// Converts every item with up to `jobs` threads. Messages and the progress
// bar go to `err`; the bar only when `progress` is set.
BatchResult runBatch(const std::vector<BatchItem> &items,
                     const ConvertOptions &options, unsigned jobs, bool progress, std::FILE *err);

} // namespace cli
