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
    // PNG files written keep a palette picture's own palette, whole and in
    // its order, at its depth (--keep-palette), instead of the smallest form.
    bool keepPalette = false;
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
    // A GEM file that ends early after a complete row still gives its
    // picture (--partial; see ReadOptions::partial).
    bool partial = false;
    // An output that exists already is left as it is, and the conversion
    // refused (--no-clobber).
    bool noClobber = false;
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

// What a conversion read and wrote, for --verbose and for a picture given
// though its input ended early.
struct ConvertReport {
    Format from = Format::img, to = Format::img;
    int32_t width = 0, height = 0;
    std::string inputKind;     // the reader's kindText(), or the depth read
    uint64_t bytesRead = 0;
    int64_t bytesWritten = -1; // -1 where it is not known (a pipe)
    double seconds = 0;
    int32_t rowsKept = -1;     // a salvaged picture's real rows, else -1
    Status cutShort;           // and why the rest is white
    std::string warning;       // a note about the input (RowSource::warning()), or empty
    std::string outputKind;    // what describeOutput() found, or empty
};

// The tool's exit status: all went well, some file failed, the command line
// is wrong, a picture was given though its input ended early (--partial).
enum ExitStatus : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitPartial = 3 };
// The worse of two: usage over failure over a partial picture over success.
int worseExit(int a, int b);
// The exit status of one conversion's outcome.
inline int exitOf(const Status &s, const ConvertReport &r) {
    return !s.ok() ? kExitFailed : r.rowsKept >= 0 ? kExitPartial : kExitOk;
}
// The line for a picture given though its input ended early: which rows
// are real and where it went.
std::string partialText(const std::string &out, const ConvertReport &r);
// For --verbose: the header kind and planes of a GEM file written to a
// file, read back from it (the planes --planes auto chose); else nothing.
void describeOutput(const std::string &out, ConvertReport &r);
// The line of --verbose: what was read and written, and how long it took.
std::string verboseText(const std::string &in, const std::string &out, const ConvertReport &r);

// The input's format: options.from, else what its first bytes show, else
// its name's extension. The bytes are peeked, not used up.
Status inputFormat(InputFile &input, const ConvertOptions &options, Format &format);

// The whole conversion from the file in (or "-", standard input) to out
// (or "-", standard output): the input's format by inputFormat(), the
// output's from options or from the name's extension. The report, when
// given, is filled as far as the conversion went.
Status convertFile(const std::string &in, const std::string &out, const ConvertOptions &options,
                   ConvertReport *report = nullptr);

} // namespace cli
