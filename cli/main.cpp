// gemimg: inspect GEM raster images and convert them to and from PNG and the
// netpbm formats.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/batch.h"
#include "cli/console.h"
#include "cli/convert.h"
#include "cli/formats.h"
#include "cli/gem_writer.h"
#include "cli/info.h"
#include "cli/memory_budget.h"
#include "cli/signals.h"
#include "cli/temporary_files.h"
#include "cli/status.h"

namespace {

namespace fs = std::filesystem;
using namespace cli;

constexpr int kOk = kExitOk;
constexpr int kFailed = kExitFailed;
constexpr int kUsage = kExitUsage;

const char *const kMainHelp = R"(Usage: gemimg COMMAND [OPTION]... [FILE]...
Inspect GEM raster images (.img) and convert them to and from PNG and netpbm.

Commands:
  info [--json] FILE...          describe GEM images ("-" reads standard input)
  convert [OPTION]... IN OUT     convert one image ("-" for standard input,
                                 or standard output with --to)
  convert [OPTION]... IN -o OUT  the same
  convert [OPTION]... --to FORMAT --out-dir DIR FILE...
                                 convert many images at once
  help [COMMAND]                 show help for a command

Formats: GEM (.img, .ximg), PNG (.png) and netpbm (.pbm, .pgm, .ppm, .pam).
An input's format comes from its first bytes, an output's from its name.

Options:
  -h, --help     show this help
  -V, --version  show the version

Exit status: 0 when all went well, 1 when some file failed, 2 when the
command line is wrong, 3 when a damaged image was written in part
(convert --partial).
)";

const char *const kInfoHelp = R"(Usage: gemimg info [--json] FILE...
Prints one line per GEM image: width and height in pixels, the planes of the
file and the bits per pixel it is read at, the image size (rows padded to 32
bits), the resolution in dots per inch, the compression and the kind of header
(plain, plain (grey), XIMG, HyperPaint, STTT, TIMG or Ventura). A file that is
not a GEM image, or a GEM image of a kind gemimg cannot read, is reported and
the command goes on with the next. Each file is read once, so a pipe works
too; "-" is standard input.

Options:
  --json       print a JSON array with one object per file
  -h, --help   show this help

Exit status: 0 when every file was described, 1 when some file failed, 2 when
the command line is wrong.
)";

const char *const kConvertHelp = R"(Usage: gemimg convert [OPTION]... IN OUT
       gemimg convert [OPTION]... IN -o OUT
       gemimg convert [OPTION]... --to FORMAT --out-dir DIR FILE...
Converts images. An input's format comes from its first bytes (the name's
extension counts only where they cannot tell, or --from forces one); an
output's from --to, else its name's extension:
  .img .ximg           GEM raster image: palette images of 1, 2, 4 or 8
                       planes and true colour of every known kind, read;
                       written with the planes --planes says
  .png                 PNG: written in the smallest form that keeps the
                       pixels (a palette of the colours used at the fewest
                       bits, grey, or RGB), the resolution in pHYs
  .pbm .pgm .ppm .pam  netpbm, plain or raw on input; .ppm is always RGB
IN "-" reads standard input, OUT "-" writes standard output (give --to). Each
input is read once, as a stream: a pipe works too. An image is not written
to a terminal unless --force says so.

An image is written to a new file beside its target, created exclusively
(without a name where the file system allows), and renamed into place when
complete: a failed or interrupted conversion (SIGINT, SIGTERM, SIGHUP) leaves
no partial file and an existing file untouched. A replaced file's
permissions carry over; a target that is a link is replaced by the new file,
the file it links to left as it was.

GEM files get the fewest planes that keep the picture exactly: 1 for two
colours (a plain header for black and white, else an XIMG palette), 2, 4 or
8 with an XIMG palette for up to 4, 16 or 256 colours, else 24 (true
colour). --planes asks for a depth instead; a picture with more colours than
it holds gets a palette of that many from libimagequant. Choosing the planes
or the palette takes the whole picture; --planes 1 and 24, and --planes 2, 4
or 8 for a palette picture that fits (its palette kept), convert row by row.

Writing 1-bit images (.pbm, and .img with --planes 1), a pixel becomes black
when its luminance is below the threshold; 1-bit images keep their pixels.

A GEM file that ends early is refused, unless --partial is given: then its
picture is written all the same, the rows the file holds and white below,
and the command says how many rows are real and exits with 3. A file that
ends before its first complete row is refused even so.

An option that does not apply to the output is an error: --planes 2, 4, 8
or 24 is for .img, --png-level and --keep-palette for .png, --dpi for .img
and .png, the threshold (--threshold) for .pbm and .img with --planes 1, and
--dither for .pbm and .img with --planes 1, 2, 4 or 8.

Options:
  -o, --output OUT
                  the output file, instead of the second operand
  -n, --no-clobber
                  refuse to replace an output that exists (exit status 1,
                  the file left untouched)
  --partial       write what a GEM file that ends early holds (exit status 3)
  -q, --quiet     print errors only (no warnings, no summary of many files)
  -v, --verbose   for every file, what was read and written: the format and
                  kind, the size, the planes, the bytes and the time taken
  --force         write an image to standard output even on a terminal
  --planes P      planes of .img files: auto (the default), 1, 2, 4, 8 or 24
  --threshold N   threshold in percent of white, 0 to 100 (default 50)
  --dither        Floyd-Steinberg error diffusion: instead of the threshold
                  for 1-bit images, and when colours are reduced
  --dpi N         resolution for images that carry none (for .img files the
                  default is 150)
  --png-level N   zlib level of .png files, 0 to 9 (9: the smallest files);
                  by default chosen for each picture, fast at about the
                  size of libpng's default
  --keep-palette  .png files of palette pictures keep the picture's palette,
                  whole and in its order, at its depth (so the indexes
                  survive a round trip back to GEM); true colour as RGB
  --from FORMAT   the input's format (img, png, pbm, pgm, ppm, pam), whatever
                  its bytes or its name say
  --to FORMAT     the output's format; with many files, their format
  --max-pixels N  refuse pictures of more than N pixels before reading them
                  (default 1073741824; 0 for no limit)
  --out-dir DIR   many files: the folder for the output files, DIR/NAME.FORMAT
                  (created when missing)
  -j, --jobs N    many files: how many to convert at once (default: the
                  number of processor cores, fewer when memory is short)
  -h, --help      show this help

With many files a progress bar shows on a terminal, each failed file gets a
line, and a summary ends the run (without --quiet). Only regular files are
converted then; a named pipe or a device among them is refused, and so is a
file whose output exists with --no-clobber; -o does not go with them.

Exit status: 0 when every file was converted, 1 when some file failed, 2 when
the command line is wrong, 3 when an image was written in part (--partial).
With many files, the worst of theirs: 2, then 1, then 3.
)";

// Thrown wherever the command line turns out wrong and caught in run(), which leaves the printing
// and the exit status to usage(). An empty command means that none was known yet.
struct UsageError {
    std::string command; // for "Try 'gemimg COMMAND --help'"
    std::string message;
};

// With command "info" and message "no files given" it prints "gemimg: info: no files given" and
// then "Try 'gemimg info --help'."; with an empty command the separators go too, which leaves "Try
// 'gemimg --help'."
int usage(const UsageError &e) {
    std::fprintf(stderr, "gemimg: %s%s%s\nTry 'gemimg %s%s--help'.\n", e.command.c_str(),
                 e.command.empty() ? "" : ": ", e.message.c_str(), e.command.c_str(), e.command.empty() ? "" : " ");
    return kUsage;
}

// Splits the arguments of one command into options and operands.
// `valued` lists the options that take a value.
class ArgScanner {
public:
    // Call next() until it gives nullopt; only then does operands() hold every operand, as those
    // after the last option are collected by that final call. The scanner keeps its own copy of
    // the arguments, so it does not depend on the caller's.
    ArgScanner(std::vector<std::string> args, std::string command) : args_(std::move(args)), command_(std::move(command)) {}

    struct Option {
        std::string name;
        std::optional<std::string> value;
    };

    // The next option (or nullopt at the end of the options); operands are
    // collected on the way. Throws UsageError.
    std::optional<Option> next(const std::vector<std::string> &valued) {
        while (at_ < args_.size()) {
            const std::string &a = args_[at_++];
            if (a == "--") {
                operandsOnly_ = true;
                continue;
            }
            // A lone "-" is shorter than 2 and so an operand, which is how standard input and
            // output are named; an empty argument is one too.
            if (operandsOnly_ || a.size() < 2 || a[0] != '-') {
                operands_.push_back(a);
                continue;
            }
            std::string name = a, value;
            bool hasValue = false;
            if (a.rfind("--", 0) == 0) {
                // Split at the first '=' only: --out-dir=a=b gives the value "a=b", and --out-dir=
                // an empty value that counts as given, left to the option's own check to refuse.
                if (const auto eq = a.find('='); eq != std::string::npos) {
                    name = a.substr(0, eq);
                    value = a.substr(eq + 1);
                    hasValue = true;
                }
            } else if (a.size() > 2) { // -j4
                // The rest of a short option is its value, so -j4 is -j with "4". Short options
                // cannot be bundled: -qv is -q with the value "v", which is refused below as -q
                // takes none.
                name = a.substr(0, 2);
                value = a.substr(2);
                hasValue = true;
            }
            const bool wantsValue = std::find(valued.begin(), valued.end(), name) != valued.end();
            // The next argument is taken whatever it looks like, so that "-o -" names standard
            // output. As at_ moves past it, it is not seen again as an option or operand.
            if (wantsValue && !hasValue) {
                if (at_ >= args_.size()) throw UsageError{command_, name + " needs a value"};
                value = args_[at_++];
                hasValue = true;
            }
            // --json=1 is refused here, and so is an unknown name with a value attached, since it
            // is not among the valued ones. An unknown name without a value goes back to the
            // caller, who answers with unknown().
            if (!wantsValue && hasValue) throw UsageError{command_, "unknown option " + displayName(a)};
            // The value is present just when the option is in `valued`, which is what lets the
            // functions below dereference it unchecked.
            return Option{name, hasValue ? std::optional(value) : std::nullopt};
        }
        return std::nullopt;
    }

    const std::vector<std::string> &operands() const { return operands_; }
    UsageError unknown(const Option &o) const {
        return UsageError{command_, "unknown option " + displayName(o.name)};
    }

private:
    std::vector<std::string> args_;
    std::string command_;
    size_t at_ = 0;
    bool operandsOnly_ = false;
    std::vector<std::string> operands_;
};

// A number given as digits only: no sign, no spaces around it.
std::optional<uint64_t> digitsIn(const std::string &v) {
    uint64_t n = 0;
    const char *end = v.data() + v.size();
    // from_chars skips no spaces and, for an unsigned type, takes no sign. It stops at the first
    // character that is not a digit, so "12x" leaves at short of end, and 18446744073709551616,
    // one more than 64 bits hold, comes back as an error.
    const auto [at, error] = std::from_chars(v.data(), end, n);
    if (v.empty() || error != std::errc() || at != end) return std::nullopt;
    return n;
}

uint64_t bigNumberIn(const ArgScanner::Option &o, const std::string &command) {
    const std::string &v = *o.value;
    const auto n = digitsIn(v);
    if (!n) throw UsageError{command, o.name + " needs a whole number from 0, not '" + displayName(v) + "'"};
    return *n;
}

Format formatIn(const ArgScanner::Option &o) {
    const auto f = formatNamed(*o.value);
    if (!f)
        throw UsageError{"convert",
                         "unknown format '" + displayName(*o.value) + "' (use one of " + kFormatList + ")"};
    return *f;
}

// low must not be negative: cast to 64 bits it would become huge and refuse every number. The
// range is checked before the value is narrowed, so 4294967297 is refused rather than wrapping
// round to 1.
int32_t numberIn(const ArgScanner::Option &o, int32_t low, int32_t high, const std::string &command) {
    const std::string &v = *o.value;
    const auto n = digitsIn(v);
    if (!n || *n < static_cast<uint64_t>(low) || *n > static_cast<uint64_t>(high))
        throw UsageError{command, o.name + " needs a whole number from " + std::to_string(low) + " to " +
                                      std::to_string(high) + ", not '" + displayName(v) + "'"};
    return static_cast<int32_t>(*n);
}

// --out-dir: a folder's name; an empty one names none.
std::string folderIn(const ArgScanner::Option &o) {
    if (o.value->empty()) throw UsageError{"convert", o.name + " needs the name of a folder, not ''"};
    return *o.value;
}

// --planes: auto, or a depth the encoder writes.
int32_t planesIn(const ArgScanner::Option &o) {
    const std::string &v = *o.value;
    if (v == "auto") return kAutoPlanes;
    // Compared as text, so only these exact spellings pass: "04" is refused here, though
    // digitsIn() would read it as 4.
    for (const int32_t p : {1, 2, 4, 8, 24})
        if (v == std::to_string(p)) return p;
    throw UsageError{"convert", "--planes needs auto, 1, 2, 4, 8 or 24, not '" + displayName(v) + "'"};
}

// The options are all read before any file is opened, so a wrong one stops the command with
// nothing printed on `out`. Help ends the scan where it stands: an unknown option before it still
// throws, one after it is not looked at.
int runInfo(const std::vector<std::string> &args, std::FILE *out) {
    ArgScanner scan(args, "info");
    bool json = false;
    while (auto o = scan.next({})) {
        if (o->name == "-h" || o->name == "--help") {
            std::fputs(kInfoHelp, out);
            return kOk;
        }
        if (o->name == "--json") json = true;
        else throw scan.unknown(*o);
    }
    if (scan.operands().empty()) throw UsageError{"info", "no files given"};
    return printInfo(scan.operands(), json, out, stderr) == 0 ? kOk : kFailed;
}

// A failure's line on stderr; a reader of standard output that went away
// ends the tool without one.
int reportFailure(const Status &s) {
    // Without a line, but still a failure: the status is kFailed either way.
    if (s.code != Error::brokenPipe) std::fprintf(stderr, "gemimg: %s\n", s.message.c_str());
    return kFailed;
}

// The batch's items: DIR/NAME.FORMAT for each input, refusing an input whose
// output another input already claimed.
std::vector<BatchItem> batchItems(const std::vector<std::string> &inputs, const fs::path &dir, Format to) {
    std::vector<BatchItem> items;
    std::map<std::string, std::string> claimed; // output -> input
    for (const std::string &in : inputs) {
        // stem() drops the folder and the last extension only: a/pic.old.img to PNG in out gives
        // out/pic.old.png. Inputs from different folders can therefore meet in one name.
        BatchItem item{in, (dir / fs::path(in).stem()).string() + "." + extensionOf(to), {}};
        // emplace leaves an existing entry alone and says so through fresh. For a/pic.img and then
        // b/pic.img the first keeps out/pic.png and the second is refused; the same input given
        // twice is refused the second time too.
        const auto [it, fresh] = claimed.emplace(item.out, in);
        if (!fresh)
            item.refused = displayName(in) + ": not converted, as " + displayName(it->second) +
                           " is converted to " + displayName(item.out) + " too";
        items.push_back(std::move(item));
    }
    return items;
}

// What the options of convert set.
struct ConvertSettings {
    // What convertFile() and runBatch() are given. The apply functions fill it in the order of the
    // command line, so a repeated option keeps its last value; options that exclude each other are
    // judged in runConvert() once all are known.
    ConvertOptions options;
    // Being set, not its value, chooses the many-files form of the command.
    std::optional<std::string> outDir;
    std::optional<std::string> output; // -o
    unsigned jobs = 0; // 0: one a core, asked for only when a batch runs
    bool quiet = false, verbose = false, force = false;
    // The options whose use depends on the output, as given. --planes auto
    // asks for nothing, and --planes 1 is taken with any output (what is one
    // plane, a black and white picture, every format holds).
    bool planes = false, threshold = false, dither = false, dpi = false, pngLevel = false,
         keepPalette = false;
};

// The options of convert: their names (a short one, or null), whether each
// takes a value, and what it sets.
struct ConvertOption {
    const char *name;
    const char *shortName;
    bool valued;
    // A plain function pointer, which a lambda without captures converts to, so the table can be a
    // constant array. It may dereference the option's value only where valued is true.
    void (*apply)(const ArgScanner::Option &o, ConvertSettings &s);
};

// The one list behind both valuedNames() and convertOption(): an entry here is all the parsing of
// a new option needs. --help is not in it, because it ends the command instead of setting
// something.
const ConvertOption kConvertOptions[] = {
    {"--output", "-o", true, [](const ArgScanner::Option &o, ConvertSettings &s) { s.output = *o.value; }},
    {"--no-clobber", "-n", false, [](const ArgScanner::Option &, ConvertSettings &s) { s.options.noClobber = true; }},
    {"--partial", nullptr, false, [](const ArgScanner::Option &, ConvertSettings &s) { s.options.partial = true; }},
    {"--quiet", "-q", false, [](const ArgScanner::Option &, ConvertSettings &s) { s.quiet = true; }},
    {"--verbose", "-v", false, [](const ArgScanner::Option &, ConvertSettings &s) { s.verbose = true; }},
    {"--force", nullptr, false, [](const ArgScanner::Option &, ConvertSettings &s) { s.force = true; }},
    {"--threshold", nullptr, true,
     [](const ArgScanner::Option &o, ConvertSettings &s) {
         // The flag beside the value tells checkApplies() that the option was given, which the
         // value cannot: --threshold 50 is the same number as the default.
         s.options.mono.thresholdPercent = numberIn(o, 0, 100, "convert");
         s.threshold = true;
     }},
    {"--dither", nullptr, false,
     [](const ArgScanner::Option &, ConvertSettings &s) {
         s.options.mono.method = image::MonoMethod::dither;
         s.dither = true;
     }},
    {"--planes", nullptr, true,
     [](const ArgScanner::Option &o, ConvertSettings &s) {
         s.options.planes = planesIn(o);
         // Set anew each time, not only raised: after --planes 4 --planes auto it is false again,
         // as the last one counts.
         s.planes = s.options.planes != kAutoPlanes && s.options.planes != 1;
     }},
    {"--dpi", nullptr, true,
     [](const ArgScanner::Option &o, ConvertSettings &s) {
         s.options.dpi = numberIn(o, 1, 25400, "convert");
         s.dpi = true;
     }},
    {"--png-level", nullptr, true,
     [](const ArgScanner::Option &o, ConvertSettings &s) {
         s.options.pngLevel = numberIn(o, 0, 9, "convert");
         s.pngLevel = true;
     }},
    {"--keep-palette", nullptr, false,
     [](const ArgScanner::Option &, ConvertSettings &s) {
         s.options.keepPalette = true;
         s.keepPalette = true;
     }},
    {"--jobs", "-j", true,
     [](const ArgScanner::Option &o, ConvertSettings &s) { s.jobs = static_cast<unsigned>(numberIn(o, 1, 1024, "convert")); }},
    {"--out-dir", nullptr, true, [](const ArgScanner::Option &o, ConvertSettings &s) { s.outDir = folderIn(o); }},
    {"--from", nullptr, true, [](const ArgScanner::Option &o, ConvertSettings &s) { s.options.from = formatIn(o); }},
    {"--to", nullptr, true, [](const ArgScanner::Option &o, ConvertSettings &s) { s.options.to = formatIn(o); }},
    {"--max-pixels", nullptr, true,
     [](const ArgScanner::Option &o, ConvertSettings &s) { s.options.maxPixels = bigNumberIn(o, "convert"); }},
};

// The names of the options that take a value.
std::vector<std::string> valuedNames() {
    std::vector<std::string> names;
    for (const ConvertOption &c : kConvertOptions) {
        if (!c.valued) continue;
        names.emplace_back(c.name);
        // Both spellings are needed, as next() compares the name as typed and does not turn -j
        // into --jobs.
        if (c.shortName != nullptr) names.emplace_back(c.shortName);
    }
    return names;
}

const ConvertOption *convertOption(const std::string &name) {
    for (const ConvertOption &c : kConvertOptions)
        if (name == c.name || (c.shortName != nullptr && name == c.shortName)) return &c;
    return nullptr;
}

// An option given for an output it does not apply to is refused, naming
// both.
void checkApplies(const ConvertSettings &r, const ConvertOptions &options, Format to) {
    const int32_t planes = options.planes;
    const bool onePlane = to == Format::img && planes == 1;
    // auto and 24 are left out: with no depth asked for, --dither is refused for .img, though
    // --planes 1, 2, 4 or 8 allow it.
    const bool reduced = to == Format::img && (planes == 1 || planes == 2 || planes == 4 || planes == 8);
    const std::pair<bool, const char *> given[] = {
        {r.planes && to != Format::img, "--planes"},
        {r.pngLevel && to != Format::png, "--png-level"},
        {r.keepPalette && to != Format::png, "--keep-palette"},
        {r.dpi && to != Format::img && to != Format::png, "--dpi"},
        {r.threshold && to != Format::pbm && !onePlane, "--threshold"},
        {r.dither && to != Format::pbm && !reduced, "--dither"},
    };
    // The first wrong one throws, so one message names one option. For GEM output the planes are
    // added, because there they decide the answer: --threshold with --planes 4 is refused, with
    // --planes 1 it is not.
    for (const auto &[wrong, name] : given) {
        if (!wrong) continue;
        std::string output = std::string(formatTitle(to)) + " output";
        if (to == Format::img) output += planes == kAutoPlanes ? " with --planes auto" : " with --planes " + std::to_string(planes);
        throw UsageError{"convert", std::string(name) + " does not apply to " + output};
    }
}

// The format an output gets: --to, else its name's extension.
Format outputFormat(const std::string &out, const ConvertOptions &options) {
    // --to wins over the name, so --to png with the output pic.img writes PNG data under that
    // name.
    if (options.to) return *options.to;
    if (const auto f = formatOfPath(out); f && out != kStandardStream) return *f;
    if (out == kStandardStream)
        throw UsageError{"convert", std::string("cannot tell the format of '-' (give --to FORMAT); the formats are ") +
                                        kFormatList};
    throw UsageError{"convert", "cannot tell the format of '" + displayName(out) + "' (the name must end in one of " +
                                    kFormatList + ", or give --to FORMAT)"};
}

// Works in three steps: the options are gathered, the command line is checked as a whole, and then
// either one image is converted or, with --out-dir, a batch is run. A wrong command line throws
// UsageError before any input is opened or any output folder created.
int runConvert(const std::vector<std::string> &args, std::FILE *out) {
    ArgScanner scan(args, "convert");
    ConvertSettings settings;
    const std::vector<std::string> valued = valuedNames();
    while (auto o = scan.next(valued)) {
        if (o->name == "-h" || o->name == "--help") {
            std::fputs(kConvertHelp, out);
            return kOk;
        }
        const ConvertOption *option = convertOption(o->name);
        if (option == nullptr) throw scan.unknown(*o);
        option->apply(*o, settings);
    }
    const ConvertSettings &r = settings;
    ConvertOptions &options = settings.options;
    if (r.quiet && r.verbose) throw UsageError{"convert", "--quiet and --verbose do not go together"};
    const auto &files = scan.operands();

    // Declared ahead of both watchers, so it is destroyed after them, and the pointer kept in
    // options holds good for the whole conversion.
    TemporaryFiles temporaries;
    options.temporaries = &temporaries;
    if (!r.outDir) {
        // With -o the only operand is the input; without it there are two, the second being the
        // output. The counts are checked before files[0] and files[1] are used below.
        if (r.output && files.size() != 1)
            throw UsageError{"convert", files.empty() ? "give an input file" : "give one input file with -o"};
        if (!r.output && files.size() != 2)
            throw UsageError{"convert", files.size() < 2 ? "give an input and an output file"
                                                         : "give one input and one output file, or use --to and --out-dir"};
        const std::string &in = files[0], &target = r.output ? *r.output : files[1];
        const Format to = outputFormat(target, options);
        checkApplies(r, options, to);
        if (isStandardOutput(target) && !r.force && ::isatty(STDOUT_FILENO) == 1)
            throw UsageError{"convert", std::string("will not write a ") + formatTitle(to) +
                                            " image to a terminal (give -o FILE or redirect the output; --force "
                                            "writes it all the same)"};
        // From here on the options carry the format even when it came from the output's name, so
        // convertFile() gets the one that was checked.
        options.to = to;
        // Armed only once a file takes a name or goes into place: before
        // that a signal leaves nothing. Once the output is in place, the
        // work is done.
        temporaries.completeWithOneOutput();
        SignalWatcher watcher(temporaries);
        ConvertReport report;
        const Status s = convertFile(in, target, options, &report);
        if (!s.ok()) return reportFailure(s);
        if (!r.quiet && !report.warning.empty()) std::fprintf(stderr, "gemimg: %s\n", report.warning.c_str());
        // A rowsKept of 0 or more marks a picture written in part. Its line is printed even with
        // --quiet, unlike the warning above.
        if (report.rowsKept >= 0) std::fprintf(stderr, "gemimg: %s\n", partialText(target, report).c_str());
        if (r.verbose) {
            describeOutput(target, report);
            std::fprintf(stderr, "gemimg: %s\n", verboseText(in, target, report).c_str());
        }
        return exitOf(s, report);
    }

    if (r.output) throw UsageError{"convert", "-o names one output file; with --out-dir each file gets its own"};
    if (!options.to) throw UsageError{"convert", "--out-dir needs --to FORMAT"};
    if (files.empty()) throw UsageError{"convert", "no files given"};
    // One check does for the whole batch, because every output gets the same format.
    checkApplies(r, options, *options.to);
    for (const std::string &f : files)
        if (f == kStandardStream) throw UsageError{"convert", "standard input ('-') cannot be one of many files"};
    const std::string &outDir = *r.outDir;
    std::error_code ec;
    fs::create_directories(outDir, ec);
    // The folder itself is what counts, not ec: one that was already there is fine. This
    // is_directory() can throw filesystem_error when the path cannot be examined, which run()
    // catches as a system_error.
    if (!fs::is_directory(outDir)) {
        std::fprintf(stderr, "gemimg: %s: cannot create the folder%s%s\n", displayName(outDir).c_str(),
                     ec ? ": " : "", ec ? ec.message().c_str() : "");
        return kFailed;
    }
    // Whole pictures held at once stay within what memory allows; a quarter
    // is left for everything else.
    const uint64_t available = availableMemory();
    // With 8 GiB available, 2 GiB are taken off and 6 GiB are left to the budget. Dividing first
    // keeps the sum within 64 bits, which available * 3 / 4 might not for a huge figure.
    MemoryBudget budget(available - available / 4);
    // options holds only a pointer, so the budget has to live until runBatch() returns, as it does
    // here.
    options.budget = &budget;
    options.batch = true;
    SignalWatcher watcher(temporaries);
    watcher.arm(); // before the pool's threads, which inherit what it blocks
    // hardware_concurrency() may return 0 when the number is not known, and a batch needs at least
    // one job.
    const unsigned jobs = r.jobs != 0 ? r.jobs : std::max(1u, std::thread::hardware_concurrency());
    const BatchVoice voice{::isatty(STDERR_FILENO) == 1, r.quiet, r.verbose};
    return runBatch(batchItems(files, outDir, *options.to), options, jobs, voice, stderr).status;
}

// Help about help is the main text, the same as with no argument. The error carries an empty
// command, so its hint points to the general 'gemimg --help'.
int runHelp(const std::vector<std::string> &args, std::FILE *out) {
    if (args.empty()) std::fputs(kMainHelp, out);
    else if (args[0] == "info") std::fputs(kInfoHelp, out);
    else if (args[0] == "convert") std::fputs(kConvertHelp, out);
    else if (args[0] == "help") std::fputs(kMainHelp, out);
    else throw UsageError{"", "no command '" + displayName(args[0]) + "'"};
    return kOk;
}

// Commands report a wrong command line by throwing, so this is where it becomes status 2; lack of
// memory and system errors, filesystem ones included, become 1. args is taken by value because the
// command's name is removed from it before the rest is passed on.
int run(std::vector<std::string> args, std::FILE *out) {
    try {
        if (args.empty()) throw UsageError{"", "no command given"};
        // A copy, not a reference: erase() below moves the next argument into args[0], so a
        // reference would then name that one.
        const std::string command = args[0];
        args.erase(args.begin());
        if (command == "-h" || command == "--help") return runHelp({}, out);
        if (command == "--version" || command == "-V") {
            std::fprintf(out, "gemimg %s\n", GEMIMG_VERSION);
            return kOk;
        }
        if (command == "help") return runHelp(args, out);
        if (command == "info") return runInfo(args, out);
        if (command == "convert") return runConvert(args, out);
        throw UsageError{"", "no command '" + displayName(command) + "'"};
    } catch (const UsageError &e) {
        return usage(e);
    } catch (const std::bad_alloc &) {
        std::fputs("gemimg: not enough memory\n", stderr);
        return kFailed;
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "gemimg: %s\n", e.what());
        return kFailed;
    }
}

} // namespace

int main(int argc, char **argv) {
    guardStandardDescriptors();
    // A reader of standard output that goes away shows as EPIPE, which ends
    // the tool with status 1 and no message.
    std::signal(SIGPIPE, SIG_IGN);
    // Failure until run() says otherwise, so that running out of memory outside its own handlers
    // ends with 1.
    int status = kFailed;
    {
        Console console;
        try {
            // The argument vector is built before run() is entered, outside its try block, so a
            // bad_alloc from here needs the handler below.
            status = run(std::vector<std::string>(argv + 1, argv + argc), console.out());
        } catch (const std::bad_alloc &) {
            std::fputs("gemimg: not enough memory\n", stderr);
        }
        // Asked for only when the command has written all it had. A nonzero result is an errno
        // value; it turns a success into a failure, while a status of 1, 2 or 3 stays as it is,
        // since that already tells of a problem.
        if (const int e = console.finish(); e != 0) {
            if (e != EPIPE) std::fprintf(stderr, "gemimg: cannot write to standard output: %s\n", std::strerror(e));
            if (status == kOk) status = kFailed;
        }
    }
    return status;
}
