/*
 * Opens GEM images through the codec, to describe the header or to hand out rows. startContext()
 * serves both: it ties a codec context to the input, sets the pixel limit and reads the header.
 * For a conversion openGem() moves that context into a GemRows, whose start() has to succeed
 * before the first row is read. Codec results become Status values in two functions, one for
 * headers and one for rows, since a row error also tells how far decoding got.
 */
#include "cli/gem_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cli {
namespace {

using image::Bitmap;

struct ContextFree {
    void operator()(gemimg_ctx *c) const { gemimg_ctx_free(c); }
};
using Context = std::unique_ptr<gemimg_ctx, ContextFree>;

// "(R of H rows read)".
std::string rowsText(uint32_t rows, uint32_t height) {
    return " (" + std::to_string(rows) + " of " + std::to_string(height) + " rows read)";
}

// The status of a header that the codec refused with result.
Status headerFailure(int result, const InputFile &in, const gemimg_info &info, uint64_t maxPixels) {
    switch (result) {
    case GEMIMG_EFORMAT:
        // The codec reports an empty input as a bad format too; the byte count tells the two
        // apart.
        if (in.bytesRead() == 0) return Status::failure(Error::open, in.name(), "is empty");
        return Status::failure(Error::format, in.name(), "not a GEM image");
    case GEMIMG_ETRUNCATED: return Status::failure(Error::format, in.name(), "too short to be a GEM image");
    case GEMIMG_EUNSUPPORTED:
        return Status::failure(Error::unsupported, in.name(),
                               "a GEM image with " + std::to_string(info.planes) + " plane" +
                                   (info.planes == 1 ? "" : "s") + ", which gemimg cannot read");
    case GEMIMG_ELIMITS:
        return Status::failure(Error::tooLarge, in.name(), pixelLimitText(info.width, info.height, maxPixels));
    case GEMIMG_ENOMEM: return Status::failure(Error::memory, in.name(), "not enough memory");
    case GEMIMG_EIO: return in.readFailure(in.readError());
    default: return Status::failure(Error::refused, in.name(), gemimg_strerror(result));
    }
}

// The status of a row that the codec could not decode.
Status rowFailure(int result, const InputFile &in, uint32_t rows, uint32_t height) {
    switch (result) {
    case GEMIMG_ETRUNCATED:
        return Status::failure(Error::truncated, in.name(), "file ends before the last row" + rowsText(rows, height));
    case GEMIMG_EFORMAT:
        return Status::failure(Error::damaged, in.name(),
                               "damaged image data: a scan line holds more than its row" + rowsText(rows, height));
    case GEMIMG_ENOMEM: return Status::failure(Error::memory, in.name(), "not enough memory");
    case GEMIMG_EIO: return in.readFailure(in.readError());
    default: return Status::failure(Error::refused, in.name(), gemimg_strerror(result));
    }
}

Status startContext(InputFile &in, uint64_t maxPixels, Context &ctx, gemimg_info &info) {
    ctx.reset(gemimg_ctx_new());
    if (!ctx) return Status::failure(Error::memory, in.name(), "not enough memory");
    // A regular file is read from memory, anything else as a stream.
    const uint8_t *data = nullptr;
    size_t size = 0;
    // Negative is a read error, positive means data and size are set, and zero leaves the codec to
    // pull bytes through InputFile::read with &in as its user pointer, so in has to outlive the
    // context.
    const int whole = in.readWhole(data, size);
    if (whole < 0) return in.readFailure(in.readError());
    const int set = whole > 0 ? gemimg_set_buffer(ctx.get(), data, size)
                              : gemimg_set_stream(ctx.get(), InputFile::read, &in);
    if (set != GEMIMG_OK) return Status::failure(Error::memory, in.name(), "not enough memory");
    // Set before the header is read, so that an oversized picture is refused by gemimg_get_info()
    // below.
    gemimg_set_limits(ctx.get(), 0, 0, maxPixels);
    // Zeroed first because headerFailure() puts planes, width and height into its messages even
    // though the call failed.
    std::memset(&info, 0, sizeof info);
    const int result = gemimg_get_info(ctx.get(), &info);
    if (result != GEMIMG_OK) return headerFailure(result, in, info, maxPixels);
    return Status::success();
}

// Each decoded row lands in the one-row bitmap row_, so a caller has to use a row before it asks
// for the next. The input is held by reference and must outlive this object; the codec context is
// owned.
class GemRows : public StreamedRows {
public:
    GemRows(InputFile &in, Context ctx, bool partial) : in_(in), ctx_(std::move(ctx)), partial_(partial) {}

    Status start(const gemimg_info &info) {
        trueColour_ = info.bits_per_pixel > 8;
        const auto bits = static_cast<int32_t>(trueColour_ ? 24 : info.bits_per_pixel);
        if (!startRows(static_cast<int32_t>(info.width), static_cast<int32_t>(info.height), bits))
            return Status::failure(Error::memory, in_.name(), "not enough memory");
        std::vector<PaletteEntry> palette;
        // The codec's palette is red, green, blue, while PaletteEntry is filled blue first: 255,
        // 128, 0 becomes 0, 128, 255. The bound of 256 holds whatever palette_size says.
        for (uint32_t i = 0; i < info.palette_size && i < 256; ++i)
            palette.push_back(PaletteEntry{info.palette[i][2], info.palette[i][1], info.palette[i][0], 0});
        row_.setPalette(palette);
        row_.setResolution(static_cast<int32_t>(info.x_dpi), static_cast<int32_t>(info.y_dpi));
        height_ = static_cast<int32_t>(info.height);
        kindText_ = gemKindText(info);
        // Palette rows are packed and rounded up to whole bytes: 13 pixels at 4 bits are 52 bits,
        // which take 7 bytes.
        rowBytes_ = trueColour_ ? size_t{3} * info.width : (size_t{info.width} * info.bits_per_pixel + 7) / 8;
        const int result = gemimg_decode_start(ctx_.get(), trueColour_ ? GEMIMG_FMT_RGB8 : GEMIMG_FMT_NATIVE);
        if (result != GEMIMG_OK) return headerFailure(result, in_, info, 0);
        return Status::success();
    }

private:
    bool readRow(const Bitmap *&bitmap, int32_t &index) override {
        uint8_t *row = row_.row(0);
        bitmap = &row_;
        index = 0;
        // Salvaged: the codec filled the row the input ended in white, and
        // it stands for every row below.
        if (rowsKept_ >= 0) return true;
        const int result = gemimg_decode_row(ctx_.get(), row, std::max<size_t>(rowBytes_, 1));
        if (result != GEMIMG_OK) {
            const uint32_t rows = gemimg_rows_decoded(ctx_.get());
            Status failure = rowFailure(result, in_, rows, static_cast<uint32_t>(height_));
            // Only an input that ended early after at least one complete row is salvaged; damaged
            // data, read errors and a cut within the first row fail even with partial set.
            if (!partial_ || result != GEMIMG_ETRUNCATED || rows == 0) return fail(std::move(failure));
            // A value of zero or more also switches readRow() to its early return, so the codec is
            // not called again after the cut.
            rowsKept_ = static_cast<int32_t>(rows);
            cutShort_ = std::move(failure);
        }
        if (trueColour_)
            for (size_t x = 0; x < rowBytes_; x += 3) std::swap(row[x], row[x + 2]); // RGB to the bitmap's BGR
        return true;
    }

    InputFile &in_;
    Context ctx_;
    bool partial_;
    bool trueColour_ = false;
    size_t rowBytes_ = 0;
};

} // namespace

std::string gemKindText(const gemimg_info &info) {
    return std::string(gemimg_kind_name(info.kind)) + " header, " + std::to_string(info.planes) +
           (info.planes == 1 ? " plane" : " planes");
}

Status describeGem(InputFile &in, gemimg_info &info) {
    Context ctx;
    // A limit of 0 sets no bound on pixels here, as only the header is read; the context is freed
    // on return.
    return startContext(in, 0, ctx, info);
}

Status openGem(InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source) {
    Context ctx;
    gemimg_info info;
    if (Status s = startContext(in, options.maxPixels, ctx, info); !s.ok()) return s;
    auto rows = std::make_unique<GemRows>(in, std::move(ctx), options.partial);
    if (Status s = rows->start(info); !s.ok()) return s;
    // Assigned only once start() has succeeded, so on failure the caller's source stays as it was.
    source = std::move(rows);
    return Status::success();
}

int32_t gemImageSize(const gemimg_info &info) {
    // Computed in 64 bits, then clamped. A 10 by 3 picture at 1 bit takes 4 bytes a row, 12 in
    // all; 65535 by 65535 at 24 bits would be over 12 billion and gives INT32_MAX.
    const uint64_t size = (uint64_t{info.bits_per_pixel} * info.width + 31) / 32 * 4 * info.height;
    return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

} // namespace cli
