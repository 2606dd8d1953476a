/*
 * Takes one picture from an input file to an output file of another or the same format. The
 * formats are settled first, then a row source is opened, the number of planes is chosen, and the
 * picture is read into memory if the output cannot be written row by row. Only then is the output
 * opened, written and committed, and the first step that fails ends the conversion with its
 * status. Further functions turn the outcome into exit codes and lines of text.
 */
#include "cli/convert.h"

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "cli/gem_io.h"
#include "cli/gem_writer.h"
#include "cli/netpbm_io.h"
#include "cli/png_io.h"

namespace cli {

using image::Bitmap;

namespace {

Status unknownFormat(const std::string &path) {
    return Status::failure(Error::refused, path,
                           std::string("unknown format (the name must end in one of ") + kFormatList + ")");
}

} // namespace

// Every format other than GEM and PNG goes to the netpbm reader.
Status openSource(Format format, InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source) {
    switch (format) {
    case Format::img: return openGem(in, options, source);
    case Format::png: return openPng(in, options, source);
    default: return openNetpbm(in, options, source);
    }
}

// Changes only an automatic choice, for a one-bit netpbm picture whose palette is exactly white at
// 0 and black at 1. That becomes one plane, so a GEM file can be written from it row by row; with
// the choice left automatic the whole picture would be held.
int32_t planesFor(Format from, const image::Bitmap &layout, const ConvertOptions &options) {
    if (options.planes != kAutoPlanes || !isNetpbm(from) || layout.bitsPerPixel() != 1) return options.planes;
    const auto p = layout.palette();
    const bool pbm = p.size() == 2 && p[0].red == 255 && p[0].green == 255 && p[0].blue == 255 && p[1].red == 0 &&
                     p[1].green == 0 && p[1].blue == 0;
    return pbm ? 1 : options.planes;
}

// GEM output a row at a time: one plane of ink, true colour, and palette
// rows that fit the planes asked for.
bool streamsGem(const image::Bitmap &layout, int32_t planes) {
    return planes == 1 || planes == 24 || streamsAtPlanes(layout, planes);
}

// Must agree with the branches of writeRows: a GEM case called streamable here must not reach the
// branch there that refuses a source not held whole.
bool needsWhole(Format to, const image::Bitmap &layout, const ConvertOptions &options) {
    if (to == Format::png) return pngNeedsWhole(layout, options.keepPalette);
    if (to != Format::img) return false;
    return options.planes == kAutoPlanes || !streamsGem(layout, options.planes);
}

Status holdIfNeeded(Format to, const ConvertOptions &options, const std::string &name, const ReadOptions &read,
                    std::unique_ptr<RowSource> &source) {
    if (source->holdsWhole() || !needsWhole(to, source->layout(), options)) return Status::success();
    std::unique_ptr<RowSource> held;
    // The encoder of GEM files works beside the picture: its colours, their
    // indexes, the packed rows, libimagequant's reduction.
    constexpr uint64_t kEncoderBytesPerPixel = 8;
    // Widened before multiplying: 70000 by 70000 is 4900000000 pixels, too many for 32 bits.
    const uint64_t pixels = uint64_t(source->width()) * uint64_t(source->height());
    // A page of 4960 by 7016 has 34799360 pixels, so 278394880 bytes are named as working memory
    // for a GEM file, and none for other formats.
    const uint64_t work = to == Format::img ? kEncoderBytesPerPixel * pixels : 0;
    if (Status s = holdWhole(*source, name, read, held, work); !s.ok()) return s;
    source = std::move(held);
    return Status::success();
}

Status writeRows(Format format, RowSource &rows, OutputFile &out, const ConvertOptions &options) {
    // Without one, a GEM file gets the codec's default resolution.
    if (!rows.hasResolution() && options.dpi > 0) rows.setResolution(options.dpi, options.dpi);
    // A batch converts files side by side already: each one on one thread.
    const unsigned threads = options.batch ? 1 : 0;
    // One plane is left out although it streams, because it goes to the ink writer at the end,
    // which takes the mono options.
    if (format == Format::img && options.planes != kAutoPlanes && options.planes != 1 &&
        streamsGem(rows.layout(), options.planes)) {
        std::FILE *stream = nullptr;
        if (Status s = out.openStream(stream); !s.ok()) return s;
        return writeGemRows(rows, options.planes, stream, out.target(), threads);
    }
    // What arrives here is an automatic choice or a number of planes that the layout cannot
    // stream.
    if (format == Format::img && options.planes != 1) {
        // The planes and the palette come from the whole picture.
        if (!rows.holdsWhole()) return Status::failure(Error::refused, out.target(), "the planes need the whole picture");
        std::FILE *stream = nullptr;
        if (Status s = out.openStream(stream); !s.ok()) return s;
        const bool dither = options.mono.method == image::MonoMethod::dither;
        return writeGemImage(rows.layout(), options.planes, dither, stream, out.target(), threads, rows.xDpi(),
                             rows.yDpi());
    }
    std::FILE *stream = nullptr;
    if (Status s = out.openStream(stream); !s.ok()) return s;
    if (format == Format::img) return writeGemInk(rows, options.mono, stream, out.target(), threads);
    return format == Format::png ? writePng(stream, rows, out.target(), options.pngLevel, threads, options.keepPalette)
                                 : writeNetpbm(stream, format, rows, options.mono, out.target());
}

int worseExit(int a, int b) {
    // Exit codes are compared by rank, not by value: usage, then failed, then partial, then
    // anything else. On a tie the first one is kept.
    const auto rank = [](int e) { return e == kExitUsage ? 3 : e == kExitFailed ? 2 : e == kExitPartial ? 1 : 0; };
    return rank(a) >= rank(b) ? a : b;
}

std::string partialText(const std::string &out, const ConvertReport &r) {
    return r.cutShort.message + "; " + displayName(out) + " holds the " + std::to_string(r.rowsKept) + " row" +
           (r.rowsKept == 1 ? "" : "s") + " it held, white below";
}

// Reads the finished file back, so it has to be called after the commit. Standard output cannot be
// reopened, and any failure here just leaves the kind empty, which verboseText then omits.
void describeOutput(const std::string &out, ConvertReport &r) {
    if (r.to != Format::img || isStandardOutput(out)) return;
    InputFile written;
    gemimg_info info;
    if (written.open(out, true).ok() && describeGem(written, info).ok()) r.outputKind = gemKindText(info);
}

std::string verboseText(const std::string &in, const std::string &out, const ConvertReport &r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", r.seconds);
    std::string line = displayName(in) + ": " + formatTitle(r.from) + ", " + r.inputKind + ", " +
                       std::to_string(r.width) + " x " + std::to_string(r.height) + ", " +
                       std::to_string(r.bytesRead) + " bytes read; " + displayName(out) + ": " + formatTitle(r.to);
    if (!r.outputKind.empty()) line += ", " + r.outputKind;
    if (r.bytesWritten >= 0) line += ", " + std::to_string(r.bytesWritten) + " bytes written";
    return line + "; " + seconds;
}

// A format given by the caller wins without a look at the file. Otherwise the first bytes decide,
// then the name, then a weaker test for GEM. The same input goes on to the reader afterwards, so
// looking must not use the bytes up.
Status inputFormat(InputFile &input, const ConvertOptions &options, Format &format) {
    if (options.from) {
        format = *options.from;
        return Status::success();
    }
    std::vector<uint8_t> first;
    if (Status s = input.peek(kSniffBytes, formatSettled, first); !s.ok()) return s;
    // The name counts only where the bytes cannot tell.
    auto found = formatOfBytes(first.data(), first.size());
    if (!found) found = formatOfPath(input.name());
    if (!found && mayStartGem(first.data(), first.size())) found = Format::img; // its reader says what is wrong
    if (!found) {
        // An empty file whose name has a known ending does not get here; it is left to the reader
        // of that format.
        if (first.empty()) return Status::failure(Error::open, input.name(), "is empty");
        return Status::failure(Error::format, input.name(),
                               std::string("not a GEM, PNG or netpbm image (give --from FORMAT to read it as one of ") +
                                   kFormatList + ")");
    }
    format = *found;
    return Status::success();
}

Status convertFile(const std::string &in, const std::string &out, const ConvertOptions &options,
                   ConvertReport *report) {
    const auto started = std::chrono::steady_clock::now();
    // Settled before the input is opened, so an output name without a known format fails at once.
    const auto to = options.to ? options.to : formatOfPath(out);
    if (!to) return unknownFormat(out);
    struct stat st {};
    // lstat does not follow links, so even a link that points nowhere counts as existing. This
    // early test saves the work of converting; the output is told again below, as a file may
    // appear in the meantime.
    if (options.noClobber && !isStandardOutput(out) && ::lstat(out.c_str(), &st) == 0)
        return Status::failure(Error::refused, out, "exists; not replaced (--no-clobber)");

    InputFile input;
    if (Status s = input.open(in, options.batch); !s.ok()) return s;
    Format from = Format::img;
    if (Status s = inputFormat(input, options, from); !s.ok()) return s;
    const ReadOptions read{options.maxPixels, options.budget, options.partial};
    std::unique_ptr<RowSource> source;
    if (Status s = openSource(from, input, read, source); !s.ok()) return s;
    ConvertOptions chosen = options;
    // The test for holding the picture and the writer must see the same number of planes, so both
    // get this copy of the options.
    chosen.planes = planesFor(from, source->layout(), options);
    if (Status s = holdIfNeeded(*to, chosen, in, read, source); !s.ok()) return s;

    OutputFile output(out, options.temporaries, options.batch);
    if (options.noClobber) output.refuseExisting();
    if (Status s = output.open(); !s.ok()) return s;
    if (Status s = writeRows(*to, *source, output, chosen); !s.ok()) return s;
    // The byte count and the time in the report are taken after this, so they cover the finished
    // file.
    if (Status s = output.commit(); !s.ok()) return s;
    if (report != nullptr) {
        report->from = from;
        report->to = *to;
        report->width = source->width();
        report->height = source->height();
        report->inputKind = !source->kindText().empty()
                                ? source->kindText()
                                : std::to_string(source->layout().bitsPerPixel()) + " bits per pixel";
        report->bytesRead = input.bytesRead();
        report->bytesWritten = output.bytesWritten();
        report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Asked only after the rows are written, because a streamed source is still being read
        // until then. On failure the report stays as the caller passed it.
        report->rowsKept = source->rowsKept();
        report->cutShort = source->cutShort();
        report->warning = source->warning();
    }
    return Status::success();
}

} // namespace cli
