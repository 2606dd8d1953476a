/*
 * Reads a PNG from a path into a Bitmap and writes a Bitmap as PNG to an open stream, both through
 * libpng. Reading checks the signature, picks the bitmap's depth and libpng's row conversions from
 * the file's colour type, decodes the whole image, and lets land() finish rows that cannot go
 * straight into the bitmap. Transparency is laid over white, as the result keeps no alpha. Both
 * directions share one error path: onError stores the message in the PngJob and jumps to the
 * setjmp, where libpng's structures are freed and false is returned.
 */
#include "cli/png_io.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <png.h>
#include <vector>

#include "toolkit/pixels.h"

namespace cli {
namespace {

using toolkit::Bitmap;
using toolkit::Status;

// Everything a read or write changes lives here, outside the function that
// calls setjmp, so that nothing is lost when libpng jumps back on an error.
struct PngJob {
    // Still empty after a failure means onError never ran, which is then reported as lack of
    // memory.
    std::string error;
    Bitmap bitmap;
    std::vector<uint8_t> pixels;       // whole image when it needs converting after reading
    // One pointer per image row, into the bitmap itself or into pixels, so neither may be
    // reallocated while libpng reads.
    std::vector<png_bytep> rows;
    std::vector<PaletteEntry> entries; // the bitmap's palette being read
    std::vector<png_color> palette;    // the palette being written
    std::vector<uint8_t> rowBuffer;    // one converted row for writing
};

// The message is copied before the jump, because libpng's structures are destroyed right after it.
// The 1 makes setjmp return nonzero and take the cleanup branch.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
    auto *job = static_cast<PngJob *>(png_get_error_ptr(png));
    job->error = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Blends one channel over white; the 127 rounds to nearest. Alpha 255 gives c back and alpha 0
// gives 255; black at alpha 128 is (0 + 255 * 127 + 127) / 255 = 127.
uint8_t overWhite(uint8_t c, uint8_t alpha) {
    return static_cast<uint8_t>((c * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Takes red, green, blue but stores blue first, the member order of PaletteEntry.
constexpr PaletteEntry entry(uint8_t r, uint8_t g, uint8_t b) { return PaletteEntry{b, g, r, 0}; }

// How the read's rows land in the bitmap.
enum class Landing {
    direct,      // libpng writes the bitmap's rows
    nibbles,     // 2-bit indexes, unpacked to bytes, packed again into 4 bits
    greyAlpha,   // grey and alpha bytes, laid over white into 8-bit greys
    rgbAlpha     // RGBA bytes, laid over white into 24 bits (blue, green, red)
};

// Runs after libpng has finished, on rows that lie in job.pixels; direct rows must not come here,
// as the last branch would take them for RGBA.
void land(PngJob &job, Landing how) {
    Bitmap &b = job.bitmap;
    const auto w = static_cast<size_t>(b.width());
    for (int32_t y = 0; y < b.height(); ++y) {
        const uint8_t *src = job.rows[static_cast<size_t>(y)];
        uint8_t *dst = b.row(y);
        if (how == Landing::nibbles) {
            // The even pixel takes the high half: indexes 2 and 3 become 0x23. The halves are ORed
            // in, so the destination must start as zeros.
            for (size_t x = 0; x < w; ++x) dst[x / 2] |= static_cast<uint8_t>(src[x] << (x % 2 ? 0 : 4));
        } else if (how == Landing::greyAlpha) {
            for (size_t x = 0; x < w; ++x) dst[x] = overWhite(src[2 * x], src[2 * x + 1]);
        } else {
            for (size_t x = 0; x < w; ++x, src += 4, dst += 3) {
                dst[0] = overWhite(src[2], src[3]);
                dst[1] = overWhite(src[1], src[3]);
                dst[2] = overWhite(src[0], src[3]);
            }
        }
    }
}

bool readInto(PngJob &job, std::FILE *in) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, onError, onWarning);
    if (png == nullptr) {
        job.error = "not enough memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Later libpng errors come back to this point. png and info are set before setjmp and left
    // alone until they are destroyed, so both are still valid here; a null info skips setjmp.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (job.error.empty()) job.error = "not enough memory";
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_init_io(png, in);
    // Larger images make png_read_info fail, before any memory is taken for their pixels.
    png_set_user_limits(png, toolkit::kMaxBitmapSide, toolkit::kMaxBitmapSide);
    png_read_info(png, info);

    const auto width = static_cast<int32_t>(png_get_image_width(png, info));
    const auto height = static_cast<int32_t>(png_get_image_height(png, info));
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Rows then have at most 8 bits a channel, while depth keeps the file's value and still tells
    // 16-bit greys apart below.
    if (depth == 16) png_set_scale_16(png);

    std::vector<PaletteEntry> &palette = job.entries;
    int32_t bits = 24;
    Landing how = Landing::direct;
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        png_bytep alpha = nullptr;
        int alphas = 0;
        if (transparent) png_get_tRNS(png, info, &alpha, &alphas, nullptr);
        for (int i = 0; i < count; ++i) {
            // tRNS may be shorter than the palette; entries past its end are opaque. Blending the
            // palette leaves the pixel indexes as they are.
            const uint8_t a = i < alphas ? alpha[i] : 255;
            palette.push_back(entry(overWhite(entries[i].red, a), overWhite(entries[i].green, a),
                                    overWhite(entries[i].blue, a)));
        }
        // 2-bit indexes go into a 4-bit bitmap: packing makes libpng deliver one index a byte, and
        // land() joins them in pairs.
        bits = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
        if (depth == 2) {
            png_set_packing(png);
            how = Landing::nibbles;
        }
    } else if (colour == PNG_COLOR_TYPE_GRAY && depth <= 8) {
        // Greys as a palette of 2^depth levels; a transparent level is white.
        const int levels = 1 << depth;
        for (int i = 0; i < levels; ++i) {
            // Spreads the levels evenly from black to white: depth 2 gives 0, 85, 170 and 255.
            const auto v = static_cast<uint8_t>(i * 255 / (levels - 1));
            palette.push_back(entry(v, v, v));
        }
        if (transparent) {
            png_color_16p grey = nullptr;
            png_get_tRNS(png, info, nullptr, nullptr, &grey);
            // The transparent grey comes from the file as a 16-bit value, so it is checked before
            // it indexes the palette.
            if (grey != nullptr && grey->gray < levels) palette[grey->gray] = entry(255, 255, 255);
        }
        bits = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
        if (depth == 2) {
            png_set_packing(png);
            how = Landing::nibbles;
        }
    } else if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        if (transparent) png_set_tRNS_to_alpha(png);
        // 16-bit greys, or greys with alpha.
        bits = 8;
        // Alpha, whether from the file or made from tRNS, gives two bytes a pixel, which do not
        // fit the 8-bit rows. Opaque 16-bit greys are one byte after scaling and land directly.
        if (colour == PNG_COLOR_TYPE_GRAY_ALPHA || transparent) how = Landing::greyAlpha;
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<uint8_t>(i);
            palette.push_back(entry(v, v, v));
        }
    } else { // RGB, RGB with alpha
        if (transparent) png_set_tRNS_to_alpha(png);
        // land() swaps red and blue itself while it blends, so libpng is asked for the swap only
        // when it writes the bitmap directly.
        if (colour == PNG_COLOR_TYPE_RGB_ALPHA || transparent) how = Landing::rgbAlpha;
        else png_set_bgr(png);
    }
    png_set_interlace_handling(png);
    // Has to follow all the conversions chosen above: it fixes the row layout, and
    // png_get_rowbytes below then gives the converted size.
    png_read_update_info(png, info);

    // Raised as a libpng error so that it leaves through the same cleanup as a damaged file.
    if (!job.bitmap.allocate(width, height, bits)) png_error(png, "not enough memory for the image");
    job.bitmap.setPalette(palette);
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    // Without a unit of metres, or with a zero on either axis, the density is unusable and the
    // resolution is not set.
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER && xppm > 0 && yppm > 0)
        job.bitmap.setResolution(pixelsPerMetreToDpi(xppm), pixelsPerMetreToDpi(yppm));

    job.rows.resize(static_cast<size_t>(height));
    if (how == Landing::direct) {
        for (int32_t y = 0; y < height; ++y) job.rows[static_cast<size_t>(y)] = job.bitmap.row(y);
    } else {
        const size_t rowBytes = png_get_rowbytes(png, info);
        job.pixels.resize(rowBytes * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) job.rows[static_cast<size_t>(y)] = job.pixels.data() + rowBytes * static_cast<size_t>(y);
    }
    png_read_image(png, job.rows.data());
    // Reads on to the end chunk, so a file cut off after its pixels fails as well.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    if (how != Landing::direct) land(job, how);
    return true;
}

// The palette written for an indexed bitmap: its entries, and black for
// pixel values past them, so that every pixel has a colour.
std::vector<png_color> pngPalette(const Bitmap &b) {
    // Pixels are scanned only when the palette is shorter than the depth allows. A 4-bit bitmap
    // with 10 entries and highest index 12 gets 13 colours, the last three black; an empty palette
    // still gives at least one, and entries beyond the depth's range are dropped.
    const auto entries = b.palette();
    const size_t full = size_t{1} << b.bitsPerPixel();
    uint32_t highest = 0;
    for (int32_t y = 0; y < b.height() && entries.size() < full; ++y)
        for (int32_t x = 0; x < b.width(); ++x)
            highest = std::max(highest, toolkit::indexAt(b.row(y), b.bitsPerPixel(), x));
    const size_t count = std::clamp<size_t>(std::max<size_t>(entries.size(), highest + 1), 1, full);
    std::vector<png_color> out(count, png_color{0, 0, 0});
    for (size_t i = 0; i < count && i < entries.size(); ++i) out[i] = png_color{entries[i].red, entries[i].green, entries[i].blue};
    return out;
}

// Writes the header chunks, then the rows from top to bottom. The stream stays open and belongs to
// the caller; its last bytes may still be in the stdio buffer on return.
bool writeFrom(PngJob &job, const Bitmap &b, std::FILE *out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onError, onWarning);
    if (png == nullptr) {
        job.error = "not enough memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (job.error.empty()) job.error = "not enough memory";
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, out);
    const auto w = static_cast<png_uint_32>(b.width()), h = static_cast<png_uint_32>(b.height());
    if (b.indexed()) {
        // The PNG takes the bitmap's own depth, so indexed rows are handed over without
        // conversion.
        png_set_IHDR(png, info, w, h, b.bitsPerPixel(), PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        job.palette = pngPalette(b);
        png_set_PLTE(png, info, job.palette.data(), static_cast<int>(job.palette.size()));
    } else {
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
    }
    if (b.hasResolution())
        png_set_pHYs(png, info, dpiToPixelsPerMetre(b.record().xResolution), dpiToPixelsPerMetre(b.record().yResolution),
                     PNG_RESOLUTION_METER);
    png_write_info(png, info);
    const bool bgr = b.bitsPerPixel() == 24;
    if (bgr) png_set_bgr(png);
    // 24-bit rows need only libpng's swap of red and blue; other depths without a palette are
    // converted to RGB a row at a time.
    const bool convert = !b.indexed() && !bgr;
    if (convert) job.rowBuffer.resize(static_cast<size_t>(b.width()) * 3);
    for (int32_t y = 0; y < b.height(); ++y) {
        const int32_t index = b.storageIndex(y);
        if (convert) {
            toolkit::rowToRgb(b, index, job.rowBuffer.data());
            png_write_row(png, job.rowBuffer.data());
        } else {
            // libpng copies the row before it swaps or filters, so the bitmap is not changed
            // despite the cast.
            png_write_row(png, const_cast<png_bytep>(b.row(index)));
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

// The caller's bitmap is emptied first and filled only on success, so a failure leaves it empty.
Status readPng(const std::string &path, Bitmap &bitmap) {
    bitmap = Bitmap{};
    if (std::string why = toolkit::whyUnreadable(path); !why.empty())
        return Status::failure(FLT_OPEN_FAILED, path, why);
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return Status::failure(FLT_OPEN_FAILED, path, std::strerror(errno));
    uint8_t signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, f.get());
    // A file shorter than the signature is also reported as not being a PNG.
    if (got < sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
        return Status::failure(FLT_WRONG_FORMAT, path, "not a PNG image");
    // libpng checks the signature itself and must start at the first byte.
    std::rewind(f.get());
    try {
        PngJob job;
        if (!readInto(job, f.get())) {
            // The end-of-file mark, set when libpng asked for more than was left, tells a file cut
            // short from a damaged one.
            const bool truncated = std::feof(f.get()) != 0;
            return Status::failure(truncated ? FLT_FILE_TRUNCATED : FLT_WRONG_FORMAT, path,
                                   truncated ? "file ends before the last row" : "damaged PNG: " + job.error);
        }
        bitmap = std::move(job.bitmap);
    } catch (const std::bad_alloc &) {
        return Status::failure(FLT_NO_MEMORY, path, "not enough memory");
    }
    return Status::success();
}

Status writePng(std::FILE *out, const Bitmap &bitmap, const std::string &name) {
    if (bitmap.width() == 0 || bitmap.height() == 0)
        return Status::failure(FLT_SIZE_UNSUPPORTED, name, "a PNG cannot hold an image without pixels");
    try {
        PngJob job;
        if (!writeFrom(job, bitmap, out)) {
            // A stream error means the output failed, so errno is reported; otherwise libpng
            // refused and its own message is used.
            if (std::ferror(out)) return Status::failure(FLT_WRITE_INCOMPLETE, name, std::strerror(errno));
            return Status::failure(FLT_WRITE_INCOMPLETE, name, "cannot write the PNG: " + job.error);
        }
    } catch (const std::bad_alloc &) {
        return Status::failure(FLT_NO_MEMORY, name, "not enough memory");
    }
    return Status::success();
}

} // namespace cli
