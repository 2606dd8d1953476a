#include "cli/png_io.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/png_deflate.h"
#include "cli/image/pixels.h"
#include "cli/png_glue.h"

namespace cli {
namespace {

using image::Bitmap;
using namespace libpng;

// The palette written for an indexed layout: its entries, and black for
// pixel values past them that the picture uses (its pixels are looked at
// only when the palette is short).
std::vector<png_color> pngPalette(const Bitmap &b, int32_t height) {
    const auto entries = b.palette();
    const size_t full = size_t{1} << b.bitsPerPixel();
    uint32_t highest = 0;
    for (int32_t y = 0; y < height && entries.size() < full; ++y)
        for (int32_t x = 0; x < b.width(); ++x)
            highest = std::max(highest, image::indexAt(b.row(y), b.bitsPerPixel(), x));
    const size_t count = std::clamp<size_t>(std::max<size_t>(entries.size(), highest + 1), 1, full);
    std::vector<png_color> out(count, png_color{0, 0, 0});
    for (size_t i = 0; i < count && i < entries.size(); ++i) out[i] = png_color{entries[i].red, entries[i].green, entries[i].blue};
    return out;
}

struct WriteSetup {
    png_uint_32 width, height;
    int depth, colourType;
    int level; // -1: chosen for the picture; palettes go through writeBands
    const png_color *palette;
    int paletteSize;
    bool phys;
    png_uint_32 xppm, yppm;
    bool bgr;
};

bool guardedWriteHeader(png_structp png, png_infop info, const WriteSetup *s) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_set_IHDR(png, info, s->width, s->height, s->depth, s->colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->colourType != PNG_COLOR_TYPE_PALETTE) {
        // Samples: the level asked for or zlib's default, each row with the
        // filter libpng finds best for it. Palettes go through writeBands.
        lib().png_set_compression_level(png, s->level >= 0 ? s->level : Z_DEFAULT_COMPRESSION);
        lib().png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    }
    if (s->palette != nullptr) lib().png_set_PLTE(png, info, s->palette, s->paletteSize);
    if (s->phys) lib().png_set_pHYs(png, info, s->xppm, s->yppm, PNG_RESOLUTION_METER);
    lib().png_write_info(png, info);
    if (s->bgr) lib().png_set_bgr(png);
    return true;
}

bool guardedWriteRow(png_structp png, png_const_bytep row) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_write_row(png, row);
    return true;
}

bool guardedWriteChunk(png_structp png, const char *name, const uint8_t *data, size_t size) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_write_chunk(png, reinterpret_cast<png_const_bytep>(name), data, size);
    return true;
}

bool guardedWriteEnd(png_structp png) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_write_end(png, nullptr);
    return true;
}

struct WriteStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStruct() {
        if (png != nullptr) lib().png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

Status writeFailure(const PngState &state, const std::string &name) {
    if (state.writeError != 0)
        return Status::failure(state.writeError == EPIPE ? Error::brokenPipe : Error::write, name,
                               std::string("could not write the whole file: ") + std::strerror(state.writeError));
    if (state.outOfMemory) return Status::failure(Error::memory, name, "not enough memory");
    return Status::failure(Error::write, name, "cannot write the PNG: " + state.error);
}

// Palettes: the rows are compressed in bands on up to `threads` threads and
// written as one IDAT chunk a band. By default each band's compression is
// chosen from its bytes (bandSetting()): a page of text, a drawing, noise
// each get what finds their kind of repeats, fast; a small picture, where a
// trial would see too little, gets level 6 with its rows unfiltered or
// through the Up filter, whichever is smaller. A level asked for is every
// band's, chosen the same way between the filters.
constexpr size_t kBandBytes = size_t{128} << 10;
constexpr size_t kSmallPicture = size_t{256} << 10;
constexpr int kLargePictureLevel = 6;

Status writeBands(png_structp png, RowSource &rows, int32_t level, unsigned threads, PngState &state,
                  const std::string &name) {
    const size_t rowBytes = (static_cast<size_t>(rows.width()) * rows.layout().bitsPerPixel() + 7) / 8;
    const size_t line = rowBytes + 1;
    const size_t height = static_cast<size_t>(rows.height());
    const size_t perBand = std::max<size_t>(1, kBandBytes / line);
    const size_t bands = (height + perBand - 1) / perBand;
    const auto fill = [&](size_t band, std::vector<uint8_t> &bytes) {
        const size_t count = std::min(perBand, height - band * perBand);
        bytes.resize(count * line);
        for (size_t y = 0; y < count; ++y) {
            const Bitmap *b = nullptr;
            int32_t index = 0;
            if (!rows.next(b, index)) return false;
            bytes[y * line] = PNG_FILTER_VALUE_NONE;
            std::memcpy(&bytes[y * line + 1], b->row(index), rowBytes);
        }
        return true;
    };
    const auto emit = [&](const uint8_t *data, size_t size) { return guardedWriteChunk(png, "IDAT", data, size); };
    BandDeflate settings;
    const bool small = height * line <= kSmallPicture;
    settings.choice = level >= 0 || small ? BandChoice::filters : BandChoice::content;
    settings.level = level >= 0 ? level : kLargePictureLevel;
    settings.threads = threads;
    settings.line = line;
    const DeflateResult result = deflateBands(lib(), settings, bands, fill, emit);
    if (result == DeflateResult::ok && guardedWriteChunk(png, "IEND", nullptr, 0)) return Status::success();
    if (result == DeflateResult::source && !rows.failure().ok()) return rows.failure();
    if (result == DeflateResult::memory) state.outOfMemory = true;
    return writeFailure(state, name);
}

} // namespace

bool pngNeedsWhole(const Bitmap &layout) {
    return layout.indexed() && layout.palette().size() < (size_t{1} << layout.bitsPerPixel());
}

Status writePng(std::FILE *out, RowSource &rows, const std::string &name, int32_t level, unsigned threads) {
    if (Status s = pngAvailable(name); !s.ok()) return s;
    const Bitmap &layout = rows.layout();
    if (rows.width() == 0 || rows.height() == 0)
        return Status::failure(Error::unsupported, name, "a PNG cannot hold an image without pixels");
    if (pngNeedsWhole(layout) && !rows.holdsWhole())
        return Status::failure(Error::refused, name, "the palette needs the whole picture");
    try {
        PngState state;
        state.file = out;
        WriteStruct w;
        w.png = lib().png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &state, onError, onWarning, &state, onMalloc, onFree);
        if (w.png == nullptr) return Status::failure(Error::memory, name, "not enough memory");
        w.info = lib().png_create_info_struct(w.png);
        if (w.info == nullptr) return Status::failure(Error::memory, name, "not enough memory");
        lib().png_set_write_fn(w.png, &state, onWrite, onFlush);
        // libpng's own default refuses more than a million pixels a side;
        // a PNG holds up to 2^31 - 1.
        lib().png_set_user_limits(w.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);

        std::vector<png_color> palette;
        if (layout.indexed()) palette = pngPalette(layout, pngNeedsWhole(layout) ? rows.height() : 0);
        const int32_t bits = layout.bitsPerPixel();
        const bool bgr = bits == 24;
        const WriteSetup setup{static_cast<png_uint_32>(rows.width()),
                               static_cast<png_uint_32>(rows.height()),
                               layout.indexed() ? bits : 8,
                               layout.indexed() ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                               level,
                               palette.empty() ? nullptr : palette.data(),
                               static_cast<int>(palette.size()),
                               rows.hasResolution(),
                               dpiToPixelsPerMetre(rows.xDpi()),
                               dpiToPixelsPerMetre(rows.yDpi()),
                               bgr};
        if (!guardedWriteHeader(w.png, w.info, &setup)) return writeFailure(state, name);
        if (layout.indexed()) {
            if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostPngThreads);
            return writeBands(w.png, rows, level, threads, state, name);
        }
        const bool convert = !layout.indexed() && !bgr;
        std::vector<uint8_t> rgb(convert ? static_cast<size_t>(rows.width()) * 3 : 0);
        for (int32_t y = 0; y < rows.height(); ++y) {
            const Bitmap *b = nullptr;
            int32_t index = 0;
            if (!rows.next(b, index)) return rows.failure();
            if (convert) image::rowToRgb(*b, index, rgb.data());
            if (!guardedWriteRow(w.png, convert ? rgb.data() : b->row(index))) return writeFailure(state, name);
        }
        if (!guardedWriteEnd(w.png)) return writeFailure(state, name);
    } catch (const std::bad_alloc &) {
        return Status::failure(Error::memory, name, "not enough memory");
    }
    return Status::success();
}

} // namespace cli
