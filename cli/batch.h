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
    size_t converted = 0; // partial pictures included
    size_t failed = 0;
    size_t partial = 0;
    int status = kExitOk; // the worst of the files' (worseExit)
};

// What a batch tells on the way.
struct BatchVoice {
    bool progress = false; // the progress bar
    bool quiet = false;    // failures only: no warnings, no summary
    bool verbose = false;  // a line for every file converted
};

// Converts every item with up to `jobs` threads. Messages and the progress
// bar go to `err`.
BatchResult runBatch(const std::vector<BatchItem> &items, const ConvertOptions &options, unsigned jobs,
                     const BatchVoice &voice, std::FILE *err);

} // namespace cli
