#include "fuzz/cli_check.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "cli/convert.h"
#include "cli/input_file.h"
#include "cli/output_file.h"
#include "cli/png_io.h"
#include "cli/rows.h"
#include "cli/image/ink.h"
#include "cli/image/pixels.h"

namespace cli_check {
namespace {

using cli::Format;
using image::Bitmap;
using cli::Error;
using cli::Status;

// Small pictures only: the check is about behaviour, not size.
constexpr uint64_t kMaxPixels = uint64_t{1} << 16;
// In the order of kCheckFormats.
constexpr Format kFormats[] = {Format::img, Format::png, Format::pbm, Format::pgm, Format::ppm, Format::pam};
// Only the lengths are compared; the order has to be kept by hand. checkConversion selects with a
// literal 6, which must change together with both arrays.
static_assert(std::size(kFormats) == std::size(kCheckFormats));

// A file in memory with a name the readers open.
struct MemFile {
    // -1 when the call fails, which the user of the struct must test. The struct owns the
    // descriptor, so it must not be copied: both copies would close it.
    int fd = ::memfd_create("gemimg-cli-check", MFD_CLOEXEC);
    ~MemFile() {
        if (fd >= 0) ::close(fd);
    }
    // Lets code that opens files by name reach the memory file, for as long as the descriptor
    // stays open.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
    bool assign(const uint8_t *data, size_t size) const {
        if (::ftruncate(fd, 0) != 0) return false;
        // pwrite may store less than asked, so the loop goes on from what is done. Explicit
        // offsets leave the descriptor's own position alone. No data gives an empty file and true.
        size_t done = 0;
        while (done < size) {
            const ssize_t put = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (put <= 0) return false;
            done += static_cast<size_t>(put);
        }
        return true;
    }
};

// The whole picture of a file, held.
Status readWhole(Format format, const std::string &path, std::unique_ptr<cli::RowSource> &held, bool partial = false) {
    cli::InputFile in;
    if (Status s = in.open(path); !s.ok()) return s;
    std::unique_ptr<cli::RowSource> rows;
    const cli::ReadOptions options{kMaxPixels, nullptr, partial};
    if (Status s = cli::openSource(format, in, options, rows); !s.ok()) return s;
    return cli::holdWhole(*rows, path, options, held);
}

// The messages of a refusal name the input and say why.
std::string checkRefusal(const Status &s) {
    if (s.ok()) return {};
    if (s.code == Error::none) return "a failure without an error kind";
    if (s.text.empty() || s.message.empty()) return "a failure without a message: " + std::string(cli::errorName(s.code));
    return {};
}

std::string rowText(int32_t y) { return " in row " + std::to_string(y); }

// Compares what the output holds with what the conversion makes of the input.
std::string compare(Format to, const cli::RowSource &input, const cli::RowSource &output,
                    const cli::ConvertOptions &options) {
    const image::MonoOptions &mono = options.mono;
    const bool inkOnly = to == Format::pbm || (to == Format::img && options.planes == 1);
    if (output.width() != input.width() || output.height() != input.height())
        return "the output is " + std::to_string(output.width()) + " x " + std::to_string(output.height()) +
               ", the input " + std::to_string(input.width()) + " x " + std::to_string(input.height());
    const Bitmap &in = input.layout(), &out = output.layout();
    const size_t w = static_cast<size_t>(input.width());
    std::vector<uint8_t> a(3 * w + 1), b(3 * w + 1);
    image::InkRows ink(in, mono);
    const auto lutIn = image::paletteLuminance(in), lutOut = image::paletteLuminance(out);
    for (int32_t y = 0; y < input.height(); ++y) {
        const int32_t i = in.storageIndex(y), o = out.storageIndex(y);
        switch (inkOnly ? Format::pbm : to) {
        case Format::pbm: {
            // The file's set bits are ink in both.
            if (out.bitsPerPixel() != 1) return "a 1-bit output reads back at " + std::to_string(out.bitsPerPixel()) + " bits";
            ink.next(in, i, a.data());
            const size_t bytes = (w + 7) / 8;
            std::memcpy(b.data(), out.row(o), bytes);
            if (bytes > 0 && w % 8) b[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
            if (out.palette().size() == 2 && image::lightIsSet(out))
                for (size_t k = 0; k < bytes; ++k) b[k] = static_cast<uint8_t>(~b[k] & (k + 1 < bytes || w % 8 == 0 ? 0xFF : 0xFF00 >> (w % 8)));
            if (std::memcmp(a.data(), b.data(), bytes) != 0) return "the ink differs" + rowText(y);
            break;
        }
        case Format::pgm:
            image::rowToLuminance(in, i, lutIn, a.data());
            image::rowToLuminance(out, o, lutOut, b.data());
            if (std::memcmp(a.data(), b.data(), w) != 0) return "the greys differ" + rowText(y);
            break;
        default: // PNG, PPM, PAM and GEM files of the planes they need keep every colour
            image::rowToRgb(in, i, a.data());
            image::rowToRgb(out, o, b.data());
            if (std::memcmp(a.data(), b.data(), 3 * w) != 0) return "the colours differ" + rowText(y);
        }
    }
    return {};
}

} // namespace

std::string checkConversion(const uint8_t *data, size_t size) {
    if (size < 3) return {};
    const Format from = kFormats[data[0] % 6];
    const Format to = kFormats[(data[1] & 0x3F) % 6];
    cli::ConvertOptions options;
    options.mono.method = data[1] & 0x80 ? image::MonoMethod::dither : image::MonoMethod::threshold;
    // GEM files of one plane (ink), or of the planes that keep the picture.
    options.planes = data[1] & 0x40 ? 1 : 0;
    // The same bit for PNG files: the picture's own palette (--keep-palette).
    options.keepPalette = to == Format::png && (data[1] & 0x40) != 0;
    options.mono.thresholdPercent = (data[2] & 0x7F) % 101;
    // A GEM file that ends early gives its complete rows, white below.
    options.partial = (data[2] & 0x80) != 0;
    options.maxPixels = kMaxPixels;

    const MemFile source, target;
    if (source.fd < 0 || target.fd < 0 || !source.assign(data + 3, size - 3)) return {}; // no memory files here
    const std::string trace = std::string(cli::extensionOf(from)) + " to " + cli::extensionOf(to) + ": ";

    // The conversion, as the tool runs it.
    Status converted;
    {
        cli::InputFile in;
        converted = in.open(source.path());
        std::unique_ptr<cli::RowSource> rows;
        const cli::ReadOptions read{options.maxPixels, nullptr, options.partial};
        if (converted.ok()) converted = cli::openSource(from, in, read, rows);
        if (converted.ok()) {
            options.planes = cli::planesFor(from, rows->layout(), options);
            converted = cli::holdIfNeeded(to, options, in.name(), read, rows);
        }
        if (converted.ok()) {
            cli::OutputFile out(target.fd, "output");
            converted = out.open();
            if (converted.ok()) converted = cli::writeRows(to, *rows, out, options);
            if (converted.ok()) converted = out.commit();
        }
        if (converted.ok() && rows->rowsKept() >= 0) {
            if (!options.partial) return trace + "a picture salvaged without --partial";
            if (rows->rowsKept() < 1 || rows->rowsKept() >= rows->height())
                return trace + std::to_string(rows->rowsKept()) + " rows salvaged of " + std::to_string(rows->height());
            if (rows->cutShort().ok()) return trace + "a salvaged picture without the reason";
        }
    }
    if (!converted.ok()) {
        if (std::string fault = checkRefusal(converted); !fault.empty()) return trace + fault;
        return {};
    }

    // What the input holds, read again, and what the output holds.
    std::unique_ptr<cli::RowSource> input, output;
    if (Status s = readWhole(from, source.path(), input, options.partial); !s.ok())
        return trace + "converted, but reading the input again fails: " + s.message;
    const Format reader = cli::isNetpbm(to) ? Format::pam : to;
    if (Status s = readWhole(reader, target.path(), output); !s.ok())
        return trace + "the output does not read back: " + s.message;
    if (std::string fault = compare(to, *input, *output, options); !fault.empty()) return trace + fault;
    return {};
}

} // namespace cli_check
