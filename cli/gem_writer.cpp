/*
 * Writes GEM images along three routes that end in the same GemEncoder. writeGemInk() reduces rows
 * to one plane as they arrive, writeGemRows() repacks palette or colour rows one at a time, and
 * writeGemImage() takes a whole bitmap, for which it can count colours, choose the depth and
 * quantize. An encoder is started with the frame, given its rows from the top, then finished; an
 * error on the way returns at once without finishing. The encoder's sink holds the first-hand
 * reason of a failed write, which write() and finish() turn into the Status.
 */
#include "cli/gem_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/quantize.h"
#include "gemimg/codec.h"
#include "cli/image/pixels.h"

namespace cli {
namespace {

using image::Bitmap;

constexpr uint32_t kMostColours = 256;

inline uint32_t key(const uint8_t *rgb) { return uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2]; }

// The picture as RGB, rows top first.
std::vector<uint8_t> rgbOf(const Bitmap &b) {
    const size_t rowBytes = size_t{3} * static_cast<size_t>(b.width());
    std::vector<uint8_t> rgb(rowBytes * static_cast<size_t>(b.height()));
    for (int32_t y = 0; y < b.height(); ++y) image::rowToRgb(b, b.storageIndex(y), rgb.data() + y * rowBytes);
    return rgb;
}

// The picture's colours, as long as there are at most 256: an index for
// each pixel and the palette. Indexed bitmaps keep the order of their
// palette, others take colours as they first appear.
struct ExactPalette {
    bool fits = false;
    IndexedPicture picture;
};

ExactPalette exactPalette(const Bitmap &b, const std::vector<uint8_t> &rgb) {
    ExactPalette e;
    IndexedPicture &p = e.picture;
    p.width = b.width();
    p.height = b.height();
    std::unordered_map<uint32_t, uint8_t> index;
    // Returns false once a 257th colour turns up, and on later calls as well. The index is the
    // map's size before insertion, so new colours count up from 0, and a colour already present
    // keeps its first index. The 257th enters the map but not the palette.
    const auto add = [&](const uint8_t *c) {
        if (index.size() > kMostColours) return false;
        if (index.emplace(key(c), static_cast<uint8_t>(index.size())).second) {
            if (index.size() > kMostColours) return false;
            p.palette.push_back({c[0], c[1], c[2]});
        }
        return true;
    };
    const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
    if (b.indexed()) {
        // The entries in use, in their order.
        std::array<bool, 256> used{};
        // Storage order will do here, since only the set of used indexes matters.
        for (int32_t y = 0; y < b.height(); ++y)
            for (int32_t x = 0; x < b.width(); ++x) used[image::indexAt(b.row(y), b.bitsPerPixel(), x)] = true;
        const auto palette = b.palette();
        // Unused entries are dropped and equal colours merge: if 0, 5 and 7 are in use and 5 and 7
        // look the same, the palette gets two entries. A used index past the palette counts as a
        // default PaletteEntry. At most 256 calls are made, so the result of add() needs no check.
        for (size_t i = 0; i < used.size(); ++i) {
            if (!used[i]) continue;
            const PaletteEntry c = i < palette.size() ? palette[i] : PaletteEntry{};
            const uint8_t colour[3] = {c.red, c.green, c.blue};
            add(colour);
        }
    }
    p.indexes.resize(pixels);
    // Keys have 24 bits, so this value matches no colour and the first pixel goes through add().
    uint32_t last = UINT32_MAX;
    uint8_t lastIndex = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t k = key(&rgb[3 * i]);
        // Runs of one colour skip the map lookup.
        if (k != last) {
            // Too many colours: fits stays false, and the half-filled picture must not be used.
            if (!add(&rgb[3 * i])) return e;
            last = k;
            lastIndex = index.at(k);
        }
        p.indexes[i] = lastIndex;
    }
    e.fits = true;
    return e;
}

bool isBlackOrWhite(const std::array<uint8_t, 3> &c) {
    return (c[0] == 0 && c[1] == 0 && c[2] == 0) || (c[0] == 255 && c[1] == 255 && c[2] == 255);
}

// The encoder's sink, keeping the reason of a failed write: the encoder
// goes on with its own work before it returns.
int writeToStream(void *user, const void *data, size_t length) {
    auto &sink = *static_cast<GemEncoder::Sink *>(user);
    if (std::fwrite(data, 1, length, sink.file) == length) return 0;
    // A zero errno is replaced by EIO, because write() and finish() read a zero error as none
    // recorded.
    sink.error = errno != 0 ? errno : EIO;
    return 1;
}

Status encodeFailure(int result, const std::string &name, int writeError = EIO) {
    // A closed pipe gets its own error kind, so that callers can tell it from a failed write to a
    // file.
    if (result == GEMIMG_EIO)
        return Status::failure(writeError == EPIPE ? Error::brokenPipe : Error::write, name,
                               std::string("could not write the whole file: ") + std::strerror(writeError));
    if (result == GEMIMG_ENOMEM) return Status::failure(Error::memory, name, "not enough memory");
    if (result == GEMIMG_ELIMITS)
        return Status::failure(Error::tooLarge, name, "too large for a GEM image (width and height are at most 65535)");
    return Status::failure(Error::refused, name, gemimg_strerror(result));
}

// Packs one byte a pixel into rows of `bits` bits a pixel.
std::vector<uint8_t> packIndexes(const IndexedPicture &p, uint32_t bits, size_t stride) {
    // Zero-filled because the pixels are ORed in.
    std::vector<uint8_t> rows(stride * static_cast<size_t>(p.height), 0);
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t *row = rows.data() + static_cast<size_t>(y) * stride;
        const uint8_t *in = p.indexes.data() + static_cast<size_t>(y) * static_cast<size_t>(p.width);
        for (int32_t x = 0; x < p.width; ++x) {
            const size_t bit = static_cast<size_t>(x) * bits;
            // The leftmost pixel takes the highest bits: at 2 bits, pixel 5 starts at bit 10, so
            // it goes into byte 1 shifted left by 4. Indexes must be below 1 << bits, or they
            // would spill into the pixel to their left, and bits must divide 8.
            row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | in[x] << (8 - bits - bit % 8));
        }
    }
    return rows;
}

gemimg_image imageFrame(const Bitmap &b, int32_t xDpi, int32_t yDpi) {
    gemimg_image im{};
    im.width = static_cast<uint32_t>(b.width());
    im.height = static_cast<uint32_t>(b.height());
    im.x_dpi = static_cast<uint32_t>(xDpi > 0 ? xDpi : 0);
    im.y_dpi = static_cast<uint32_t>(yDpi > 0 ? yDpi : 0);
    return im;
}

} // namespace

Status GemEncoder::start(const gemimg_image &frame, std::FILE *out, const std::string &name, unsigned threads) {
    name_ = name;
    sink_.file = out;
    gemimg_encode_options options{};
    // hardware_concurrency() may return 0 where the count is unknown, hence the minimum of one.
    options.threads = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    // The encoder is given the address of sink_, so this object has to stay in place until
    // finish().
    const int result = gemimg_encoder_new(&frame, &options, writeToStream, &sink_, &encoder_);
    return result == GEMIMG_OK ? Status::success() : encodeFailure(result, name_);
}

Status GemEncoder::write(const void *rows, size_t stride, uint32_t count) {
    const int result = gemimg_encoder_write_rows(encoder_, rows, stride, count);
    return result == GEMIMG_OK ? Status::success() : encodeFailure(result, name_, sink_.error != 0 ? sink_.error : EIO);
}

Status GemEncoder::finish() {
    const int result = gemimg_encoder_finish(encoder_);
    return result == GEMIMG_OK ? Status::success() : encodeFailure(result, name_, sink_.error != 0 ? sink_.error : EIO);
}

Status writeGemInk(RowSource &rows, const image::MonoOptions &mono, std::FILE *out, const std::string &name,
                   unsigned threads) {
    // Checked before anything is set up, so that no header is written for a picture that cannot
    // fit.
    if (rows.width() > 65535 || rows.height() > 65535) return encodeFailure(GEMIMG_ELIMITS, name);
    gemimg_image frame{};
    frame.width = static_cast<uint32_t>(rows.width());
    frame.height = static_cast<uint32_t>(rows.height());
    // No palette is set: one plane without one is GEM's own black on white, where a set bit is
    // black.
    frame.bits_per_pixel = 1;
    frame.x_dpi = static_cast<uint32_t>(std::max(rows.xDpi(), 0));
    frame.y_dpi = static_cast<uint32_t>(std::max(rows.yDpi(), 0));
    GemEncoder encoder;
    if (Status s = encoder.start(frame, out, name, threads); !s.ok()) return s;
    image::InkRows ink(rows.layout(), mono);
    // At least one byte, so that an empty picture still has a valid pointer and a stride above
    // zero.
    std::vector<uint8_t> row(std::max<size_t>(ink.rowBytes(), 1));
    for (int32_t y = 0; y < rows.height(); ++y) {
        const Bitmap *bitmap = nullptr;
        int32_t index = 0;
        if (!rows.next(bitmap, index)) return rows.failure();
        ink.next(*bitmap, index, row.data());
        if (Status s = encoder.write(row.data(), row.size(), 1); !s.ok()) return s;
    }
    return encoder.finish();
}

// Tells whether indexes can be copied without seeing the picture. The palette has to fit, and an
// index too large for the planes must either be impossible (bits <= planes) or have a spare entry
// to land on. At 4 planes, an 8-bit layout with 10 entries passes, as index 200 becomes 15, past
// the palette; with 16 entries it fails, as 15 would be a real colour.
bool streamsAtPlanes(const Bitmap &layout, int32_t planes) {
    if (planes != 2 && planes != 4 && planes != 8) return false;
    const int32_t bits = layout.bitsPerPixel();
    const size_t entries = size_t{1} << planes;
    const size_t size = layout.palette().size();
    return bits <= 8 && size <= entries && (size < entries || bits <= planes);
}

// For planes other than 24 the layout's palette goes into the frame as it is, so it must have no
// more than 1 << planes entries.
Status writeGemRows(RowSource &rows, int32_t planes, std::FILE *out, const std::string &name, unsigned threads) {
    if (rows.width() > 65535 || rows.height() > 65535) return encodeFailure(GEMIMG_ELIMITS, name);
    gemimg_image frame{};
    frame.width = static_cast<uint32_t>(rows.width());
    frame.height = static_cast<uint32_t>(rows.height());
    frame.bits_per_pixel = static_cast<uint32_t>(planes);
    frame.x_dpi = static_cast<uint32_t>(std::max(rows.xDpi(), 0));
    frame.y_dpi = static_cast<uint32_t>(std::max(rows.yDpi(), 0));
    const Bitmap &layout = rows.layout();
    const auto palette = layout.palette();
    if (planes != 24) {
        frame.palette_size = static_cast<uint32_t>(palette.size());
        for (size_t i = 0; i < palette.size(); ++i) {
            frame.palette[i][0] = palette[i].red;
            frame.palette[i][1] = palette[i].green;
            frame.palette[i][2] = palette[i].blue;
        }
    }
    // An index the planes cannot hold takes the last entry, black past the
    // palette (streamsAtPlanes sees to it).
    const uint32_t highest = planes == 24 ? 0 : (1u << planes) - 1;
    const size_t rowBytes = planes == 24 ? size_t{3} * frame.width : (size_t{frame.width} * planes + 7) / 8;
    std::vector<uint8_t> row(std::max<size_t>(rowBytes, 1));
    GemEncoder encoder;
    if (Status s = encoder.start(frame, out, name, threads); !s.ok()) return s;
    for (int32_t y = 0; y < rows.height(); ++y) {
        const Bitmap *bitmap = nullptr;
        int32_t index = 0;
        if (!rows.next(bitmap, index)) return rows.failure();
        if (planes == 24) {
            image::rowToRgb(*bitmap, index, row.data());
        } else {
            // The buffer is reused from row to row and the pixels are ORed in, so the previous
            // row's bits have to go first.
            std::fill(row.begin(), row.end(), uint8_t{0});
            const uint8_t *in = bitmap->row(index);
            for (int32_t x = 0; x < rows.width(); ++x) {
                const uint32_t v = std::min(image::indexAt(in, bitmap->bitsPerPixel(), x), highest);
                const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(planes);
                // At 4 planes, pixel 3 starts at bit 12 and fills the low half of byte 1, with a
                // shift of 0.
                row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - planes - bit % 8));
            }
        }
        if (Status s = encoder.write(row.data(), row.size(), 1); !s.ok()) return s;
    }
    return encoder.finish();
}

// Picks the smallest of the depths 1, 2, 4, 8 and 24 that holds the colours: 5 colours take 4
// planes, 17 take 8. Two colours other than black and white still fit one plane, but need a
// palette, so plain is false for them.
GemDepth autoDepth(uint32_t colours, bool blackAndWhite) {
    if (colours <= 2) return {1, blackAndWhite};
    if (colours <= 4) return {2, false};
    if (colours <= 16) return {4, false};
    if (colours <= kMostColours) return {8, false};
    return {24, false};
}

Status writeGemImage(const Bitmap &bitmap, int32_t planes, bool dither, std::FILE *out, const std::string &name,
                     unsigned threads, int32_t xDpi, int32_t yDpi) {
    if (bitmap.width() > 65535 || bitmap.height() > 65535) return encodeFailure(GEMIMG_ELIMITS, name);
    const std::vector<uint8_t> rgb = rgbOf(bitmap);
    // A negative resolution means the bitmap's own; 0 is passed on as none.
    gemimg_image im = imageFrame(bitmap, xDpi < 0 ? bitmap.record().xResolution : xDpi,
                                 yDpi < 0 ? bitmap.record().yResolution : yDpi);

    ExactPalette exact;
    // Colours need no counting at 24 planes, where the RGB rows are written directly.
    if (planes != 24) exact = exactPalette(bitmap, rgb);
    GemDepth depth;
    if (planes == kAutoPlanes) {
        // An unfinished palette could hold nothing but black and white so far, so fits has to be
        // true as well.
        bool blackAndWhite = exact.fits;
        for (const auto &c : exact.picture.palette) blackAndWhite = blackAndWhite && isBlackOrWhite(c);
        // One more than the most colours stands for too many, which autoDepth() turns into 24
        // planes.
        depth = autoDepth(exact.fits ? static_cast<uint32_t>(exact.picture.palette.size()) : kMostColours + 1,
                          blackAndWhite);
    } else {
        depth.planes = static_cast<uint32_t>(planes);
    }

    // Declared outside the branch because im.rows points into it until the encoder has taken the
    // rows.
    std::vector<uint8_t> rows;
    if (depth.planes == 24) {
        im.bits_per_pixel = 24;
        im.rows = rgb.data();
        im.stride = size_t{3} * im.width;
    } else {
        IndexedPicture reduced;
        const IndexedPicture *picture = &exact.picture;
        // The exact palette is kept whenever it fits; 20 colours at 4 planes are quantized to 16.
        // A depth from autoDepth() does not get here, as it holds the counted colours or is 24.
        if (!exact.fits || exact.picture.palette.size() > (size_t{1} << depth.planes)) {
            if (Status s = quantize(rgb, bitmap.width(), bitmap.height(), 1u << depth.planes, dither, reduced, name);
                !s.ok())
                return s;
            picture = &reduced;
        }
        IndexedPicture plain;
        if (depth.plain) {
            // GEM's own black on white: a set bit is black.
            plain = *picture;
            // Black becomes 1 and white 0, whatever their palette order: with black first, index 0
            // turns into 1 and index 1 into 0. The colours are read through picture, which still
            // points at the source palette, so it may be redirected only after this loop.
            for (uint8_t &i : plain.indexes) i = isBlackOrWhite(picture->palette[i]) && picture->palette[i][0] == 0;
            plain.palette.clear();
            picture = &plain;
        }
        im.bits_per_pixel = depth.planes;
        im.palette_size = static_cast<uint32_t>(picture->palette.size());
        for (size_t i = 0; i < picture->palette.size(); ++i)
            std::memcpy(im.palette[i], picture->palette[i].data(), 3);
        // Rows are padded to whole bytes only: 10 pixels at 4 planes take 5. packIndexes() is
        // given the same stride, and the two must agree.
        im.stride = (size_t{im.width} * depth.planes + 7) / 8;
        rows = packIndexes(*picture, depth.planes, im.stride);
        im.rows = rows.data();
    }
    GemEncoder encoder;
    if (Status s = encoder.start(im, out, name, threads); !s.ok()) return s;
    // The whole picture goes over in one call, top row first.
    if (Status s = encoder.write(im.rows, im.stride, im.height); !s.ok()) return s;
    return encoder.finish();
}

} // namespace cli
