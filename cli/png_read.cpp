#include "cli/png_io.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/image/pixels.h"
#include "cli/png_glue.h"

namespace cli {
namespace {

using image::Bitmap;
using namespace libpng;

constexpr PaletteEntry entry(uint8_t r, uint8_t g, uint8_t b) { return PaletteEntry{b, g, r, 0}; }

// How a decoded row lands in the picture's row.
enum class Landing {
    direct,    // libpng writes the row itself
    nibbles,   // 2-bit indexes, unpacked to bytes, packed again into 4 bits
    greyAlpha, // grey and alpha bytes, laid over white into 8-bit greys
    rgbAlpha   // RGBA bytes, laid over white into 24 bits (blue, green, red)
};

void land(Landing how, const uint8_t *src, uint8_t *dst, size_t w) {
    if (how == Landing::nibbles) {
        std::memset(dst, 0, (w + 1) / 2);
        for (size_t x = 0; x < w; ++x) dst[x / 2] |= static_cast<uint8_t>(src[x] << (x % 2 ? 0 : 4));
    } else if (how == Landing::greyAlpha) {
        for (size_t x = 0; x < w; ++x) dst[x] = image::overWhite(src[2 * x], src[2 * x + 1]);
    } else {
        for (size_t x = 0; x < w; ++x, src += 4, dst += 3) {
            dst[0] = image::overWhite(src[2], src[3]);
            dst[1] = image::overWhite(src[1], src[3]);
            dst[2] = image::overWhite(src[0], src[3]);
        }
    }
}

// The transformations chosen from the header.
struct ReadSetup {
    bool scale16 = false;
    bool packing = false;
    bool tRnsToAlpha = false;
    bool bgr = false;
};

// The calls that may fail, each with its own setjmp and nothing in its
// frame that a jump would skip.
bool guardedReadInfo(png_structp png, png_infop info) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_read_info(png, info);
    return true;
}

bool guardedSetup(png_structp png, png_infop info, const ReadSetup *setup, int *passes) {
    if (setjmp(jumpBuffer(png))) return false;
    if (setup->scale16) lib().png_set_scale_16(png);
    if (setup->packing) lib().png_set_packing(png);
    if (setup->tRnsToAlpha) lib().png_set_tRNS_to_alpha(png);
    if (setup->bgr) lib().png_set_bgr(png);
    *passes = lib().png_set_interlace_handling(png);
    lib().png_read_update_info(png, info);
    return true;
}

bool guardedReadRow(png_structp png, png_bytep row) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_read_row(png, row, nullptr);
    return true;
}

bool guardedReadImage(png_structp png, png_bytepp rows) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_read_image(png, rows);
    return true;
}

bool guardedReadEnd(png_structp png) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_read_end(png, nullptr);
    return true;
}

// Of the ancillary chunks a conversion uses only pHYs (and tRNS, which libpng
// always reads). The others are skipped unread, their checksums still
// checked: text and colour profiles are compressed, so that a few kilobytes
// of a file could ask for megabytes each, and a thousand such chunks for
// gigabytes that neither the pixel limit nor a batch's budget sees. Of what
// libpng would keep all the same, no chunk may take more than
// kMostChunkBytes nor more than kMostKeptChunks be kept.
constexpr png_alloc_size_t kMostChunkBytes = png_alloc_size_t{1} << 20;
constexpr png_uint_32 kMostKeptChunks = 16;

void boundChunks(png_structp png) {
    lib().png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1); // all but the critical ones and tRNS
    static constexpr png_byte kRead[] = "pHYs";
    lib().png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kRead, 1);
    lib().png_set_chunk_malloc_max(png, kMostChunkBytes);
    lib().png_set_chunk_cache_max(png, kMostKeptChunks);
}

class PngRows : public StreamedRows {
public:
    explicit PngRows(InputFile &in) : in_(in) {}
    bool holdsWhole() const override { return holding_; }
    ~PngRows() override {
        if (png_ != nullptr) lib().png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    }

    Status start(std::FILE *f, const ReadOptions &options) {
        state_.file = f;
        png_ = lib().png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state_, onError, onWarning, &state_, onMalloc, onFree);
        if (png_ == nullptr) return Status::failure(Error::memory, in_.name(), "not enough memory");
        info_ = lib().png_create_info_struct(png_);
        if (info_ == nullptr) return Status::failure(Error::memory, in_.name(), "not enough memory");
        lib().png_init_io(png_, f);
        lib().png_set_sig_bytes(png_, 8);
        lib().png_set_user_limits(png_, image::kMaxBitmapSide, image::kMaxBitmapSide);
        boundChunks(png_);
        if (!guardedReadInfo(png_, info_)) return pngFailure(0);

        const png_uint_32 width = lib().png_get_image_width(png_, info_), height = lib().png_get_image_height(png_, info_);
        if (std::string e = pixelLimitText(width, height, options.maxPixels); !e.empty())
            return Status::failure(Error::tooLarge, in_.name(), e);
        const int depth = lib().png_get_bit_depth(png_, info_);
        const int colour = lib().png_get_color_type(png_, info_);
        const bool transparent = lib().png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;

        ReadSetup setup;
        setup.scale16 = depth == 16;
        std::vector<PaletteEntry> palette;
        int32_t bits = 24;
        if (colour == PNG_COLOR_TYPE_PALETTE) {
            png_colorp entries = nullptr;
            int count = 0;
            lib().png_get_PLTE(png_, info_, &entries, &count);
            png_bytep alpha = nullptr;
            int alphas = 0;
            if (transparent) lib().png_get_tRNS(png_, info_, &alpha, &alphas, nullptr);
            for (int i = 0; i < count; ++i) {
                const uint8_t a = i < alphas ? alpha[i] : 255;
                palette.push_back(entry(image::overWhite(entries[i].red, a), image::overWhite(entries[i].green, a),
                                        image::overWhite(entries[i].blue, a)));
            }
            bits = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
            if (depth == 2) setup.packing = true, landing_ = Landing::nibbles;
        } else if (colour == PNG_COLOR_TYPE_GRAY && depth <= 8) {
            // Greys as a palette of 2^depth levels; a transparent level is white.
            const int levels = 1 << depth;
            for (int i = 0; i < levels; ++i) {
                const auto v = static_cast<uint8_t>(i * 255 / (levels - 1));
                palette.push_back(entry(v, v, v));
            }
            if (transparent) {
                png_color_16p grey = nullptr;
                lib().png_get_tRNS(png_, info_, nullptr, nullptr, &grey);
                if (grey != nullptr && grey->gray < levels) palette[grey->gray] = entry(255, 255, 255);
            }
            bits = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
            if (depth == 2) setup.packing = true, landing_ = Landing::nibbles;
        } else if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
            // 16-bit greys, or greys with alpha.
            setup.tRnsToAlpha = transparent;
            bits = 8;
            if (colour == PNG_COLOR_TYPE_GRAY_ALPHA || transparent) landing_ = Landing::greyAlpha;
            for (int i = 0; i < 256; ++i) {
                const auto v = static_cast<uint8_t>(i);
                palette.push_back(entry(v, v, v));
            }
        } else { // RGB, RGB with alpha
            setup.tRnsToAlpha = transparent;
            if (colour == PNG_COLOR_TYPE_RGB_ALPHA || transparent) landing_ = Landing::rgbAlpha;
            else setup.bgr = true;
        }
        int passes = 1;
        if (!guardedSetup(png_, info_, &setup, &passes)) return pngFailure(0);

        if (!startRows(static_cast<int32_t>(width), static_cast<int32_t>(height), bits))
            return Status::failure(Error::memory, in_.name(), "not enough memory");
        row_.setPalette(palette);
        png_uint_32 xppm = 0, yppm = 0;
        int unit = 0;
        if (lib().png_get_pHYs(png_, info_, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER && xppm > 0 && yppm > 0)
            row_.setResolution(pixelsPerMetreToDpi(xppm), pixelsPerMetreToDpi(yppm));
        decodedBytes_ = lib().png_get_rowbytes(png_, info_);
        try {
            if (landing_ != Landing::direct) decoded_.resize(decodedBytes_);
        } catch (const std::bad_alloc &) {
            return Status::failure(Error::memory, in_.name(), "not enough memory");
        }
        if (passes > 1) return decodeWhole(options);
        return Status::success();
    }

private:
    // An interlaced image: every row at once, into a bitmap that holds it.
    Status decodeWhole(const ReadOptions &options) {
        const size_t rows = static_cast<size_t>(height_);
        const size_t stride = image::strideFor(width_, row_.bitsPerPixel());
        const size_t scratch = landing_ == Landing::direct ? 0 : decodedBytes_ * rows;
        if (options.budget != nullptr) lease_ = options.budget->take(stride * rows + scratch);
        if (!whole_.allocate(width_, height_, row_.bitsPerPixel()))
            return Status::failure(Error::memory, in_.name(),
                                   "not enough memory for " + std::to_string(width_) + " x " + std::to_string(height_) +
                                       " pixels");
        whole_.setPalette(row_.palette());
        whole_.setResolution(row_.record().xResolution, row_.record().yResolution);
        std::unique_ptr<uint8_t, void (*)(void *)> pixels(nullptr, std::free);
        std::vector<png_bytep> pointers;
        try {
            pointers.resize(rows);
        } catch (const std::bad_alloc &) {
            return Status::failure(Error::memory, in_.name(), "not enough memory");
        }
        if (landing_ == Landing::direct) {
            for (size_t y = 0; y < rows; ++y) pointers[y] = whole_.row(static_cast<int32_t>(y));
        } else {
            pixels.reset(static_cast<uint8_t *>(std::calloc(scratch == 0 ? 1 : scratch, 1)));
            if (!pixels)
                return Status::failure(Error::memory, in_.name(),
                                       "not enough memory for " + std::to_string(width_) + " x " +
                                           std::to_string(height_) + " pixels");
            for (size_t y = 0; y < rows; ++y) pointers[y] = pixels.get() + decodedBytes_ * y;
        }
        // Every pass is complete once libpng has gone past the last.
        const bool read = guardedReadImage(png_, pointers.data());
        if (!read && lib().png_get_current_pass_number(png_) < 7) return pngFailure(0);
        if ((!read || !guardedReadEnd(png_)) && !endsAfterTheRows()) return pngFailure(height_);
        if (landing_ != Landing::direct)
            for (size_t y = 0; y < rows; ++y)
                land(landing_, pointers[y], whole_.row(static_cast<int32_t>(y)), static_cast<size_t>(width_));
        layout_ = &whole_;
        holding_ = true;
        return Status::success();
    }

    bool readRow(const Bitmap *&bitmap, int32_t &index) override {
        if (holding_) {
            bitmap = &whole_;
            index = rowsRead_;
            return true;
        }
        uint8_t *row = row_.row(0);
        const bool read = guardedReadRow(png_, landing_ == Landing::direct ? row : decoded_.data());
        // The last row's read goes on to the end of the image data; libpng
        // counts the row once its pixels are all there.
        const bool last = rowsRead_ + 1 == height_;
        const bool complete =
            read || (last && lib().png_get_current_row_number(png_) == static_cast<png_uint_32>(height_));
        if (!complete) return fail(pngFailure(rowsRead_));
        if (landing_ != Landing::direct) land(landing_, decoded_.data(), row, static_cast<size_t>(width_));
        if (last && (!read || !guardedReadEnd(png_)) && !endsAfterTheRows()) return fail(pngFailure(height_));
        bitmap = &row_;
        index = 0;
        return true;
    }

    // After every row was read: true, with a warning, when libpng stopped
    // because the file ends (before the rest of the image data, or IEND).
    bool endsAfterTheRows() {
        if (state_.outOfMemory || std::ferror(state_.file) || !std::feof(state_.file)) return false;
        setWarning(displayName(in_.name()) +
                   ": warning: the file ends after the last row, before the end of the PNG");
        return true;
    }

    // The status of a call that libpng ended with an error after `rows` rows.
    Status pngFailure(int32_t rows) const {
        if (state_.outOfMemory) return Status::failure(Error::memory, in_.name(), "not enough memory");
        if (std::ferror(state_.file)) return in_.readFailure(errno);
        if (std::feof(state_.file))
            return Status::failure(Error::truncated, in_.name(),
                                   "file ends before the last row (" + std::to_string(rows) + " of " +
                                       std::to_string(height_) + " rows read)");
        return Status::failure(Error::damaged, in_.name(), "damaged PNG: " + state_.error);
    }

    InputFile &in_;
    PngState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    Landing landing_ = Landing::direct;
    size_t decodedBytes_ = 0;
    std::vector<uint8_t> decoded_;
    bool holding_ = false;
    Bitmap whole_;
    MemoryBudget::Lease lease_;
};

} // namespace

Status openPng(InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source) {
    if (Status s = pngAvailable(in.name()); !s.ok()) return s;
    std::FILE *f = in.stream();
    if (f == nullptr) return Status::failure(Error::memory, in.name(), "not enough memory");
    uint8_t signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, f);
    if (got == 0 && std::feof(f)) return Status::failure(Error::open, in.name(), "is empty");
    if (std::ferror(f)) return in.readFailure(errno);
    if (got < sizeof signature || lib().png_sig_cmp(signature, 0, sizeof signature) != 0)
        return Status::failure(Error::format, in.name(), "not a PNG image");
    auto rows = std::make_unique<PngRows>(in);
    if (Status s = rows->start(f, options); !s.ok()) return s;
    source = std::move(rows);
    return Status::success();
}

} // namespace cli
