#include "cli/png_io.h"

#include <algorithm>
#include <array>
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

// The picture's own palette (--keep-palette): the layout's entries, and
// black for pixel values past them that the picture uses (its pixels are
// looked at only when the palette is short).
std::vector<png_color> wholePalette(const Bitmap &b, int32_t height) {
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

// The form the pixels take in the PNG. By default the smallest that keeps
// them, as other writers choose it: a palette of the colours the picture
// uses, each once, in the order of their indexes (of their first pixels for
// true colour), at the fewest bits that hold them; greys as grey where
// their levels fit a depth no deeper than the palette's (black and white
// alone as 1-bit grey, more than 16 greys as 8-bit grey), which needs no
// palette; true colour of at most 256 colours as a palette, of more as RGB.
struct PngForm {
    int depth = 8;
    int colourType = PNG_COLOR_TYPE_RGB;
    std::vector<png_color> palette;
    // Written through libpng with its row filters, which find what is there
    // in rows of samples, not of palette indexes.
    bool filtered() const { return depth == 8 && colourType != PNG_COLOR_TYPE_PALETTE; }
};

constexpr size_t kMostPaletteColours = 256;

int depthFor(size_t colours) { return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8; }

// Sets the form for `colours` distinct colours (1 to 256): their values in
// the PNG are their positions, but for grey, where they are their levels
// at the grey's depth; `value`, positions in `colours`, is renumbered to
// match.
template <typename Values>
void formFor(const std::vector<png_color> &colours, PngForm &form, Values &value) {
    const int paletteDepth = depthFor(colours.size());
    bool greys = true;
    for (const png_color &c : colours) greys = greys && c.red == c.green && c.red == c.blue;
    // The fewest bits whose levels (0, 255 / (2^bits - 1), ...) hold every grey.
    int greyDepth = 1;
    const auto fits = [&colours](int bits) {
        const unsigned step = 255u / ((1u << bits) - 1);
        for (const png_color &c : colours)
            if (c.red % step != 0) return false;
        return true;
    };
    while (greys && greyDepth < 8 && !fits(greyDepth)) greyDepth *= 2;
    if (greys && greyDepth <= paletteDepth) {
        form.depth = greyDepth;
        form.colourType = PNG_COLOR_TYPE_GRAY;
        const unsigned step = 255u / ((1u << greyDepth) - 1);
        for (auto &v : value) v = static_cast<uint8_t>(v < colours.size() ? colours[v].red / step : 0);
        form.palette.clear();
        return;
    }
    form.depth = paletteDepth;
    form.colourType = PNG_COLOR_TYPE_PALETTE;
    form.palette = colours;
}

// Distinct colours of true colour up to 257, each with its palette index:
// open addressing on the 24-bit value.
class ColourSet {
public:
    // The colour's index; a new colour gets the next one. -1 once the set
    // is past 256.
    int find(uint32_t rgb) {
        size_t slot = (rgb * 2654435761u) >> (32 - kBits);
        for (;;) {
            if (keys_[slot] == (rgb | kUsed)) return index_[slot];
            if (keys_[slot] == 0) break;
            slot = (slot + 1) & (kSlots - 1);
        }
        if (colours_.size() == kMostPaletteColours) return -1;
        keys_[slot] = rgb | kUsed;
        index_[slot] = static_cast<uint8_t>(colours_.size());
        colours_.push_back(png_color{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                     static_cast<uint8_t>(rgb)});
        return index_[slot];
    }
    const std::vector<png_color> &colours() const { return colours_; }

private:
    static constexpr int kBits = 10;
    static constexpr size_t kSlots = size_t{1} << kBits;
    static constexpr uint32_t kUsed = 1u << 24;
    std::vector<uint32_t> keys_ = std::vector<uint32_t>(kSlots, 0);
    std::vector<uint8_t> index_ = std::vector<uint8_t>(kSlots, 0);
    std::vector<png_color> colours_;
};

inline uint32_t rgbAt(const uint8_t *p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

// Packs `width` values (each below 2^depth) into a row of that depth, the
// padding bits 0.
void packValues(const uint8_t *values, size_t width, int depth, uint8_t *out) {
    if (depth == 8) {
        std::memcpy(out, values, width);
        return;
    }
    const size_t perByte = static_cast<size_t>(8 / depth);
    const size_t bytes = (width * static_cast<size_t>(depth) + 7) / 8;
    for (size_t i = 0, x = 0; i < bytes; ++i) {
        unsigned b = 0;
        for (size_t k = 0; k < perByte; ++k, ++x) b = b << depth | (x < width ? values[x] : 0u);
        out[i] = static_cast<uint8_t>(b);
    }
}

// The rows in the PNG's form, one after another.
class PngPixels {
public:
    explicit PngPixels(RowSource &rows) : rows_(rows), width_(static_cast<size_t>(rows.width())) {}

    // Chooses the form, reading ahead the rows of true colour that it
    // takes; keepPalette asks for the picture's own: a palette picture's
    // whole palette at its depth, its indexes as they are, true colour as
    // RGB.
    // False when the rows fail (rows.failure() says why).
    bool plan(bool keepPalette) {
        const Bitmap &layout = rows_.layout();
        if (keepPalette) {
            indexed_ = layout.indexed();
            bits_ = layout.bitsPerPixel();
            same_ = true;
            if (indexed_) {
                form_.depth = bits_;
                form_.colourType = PNG_COLOR_TYPE_PALETTE;
                form_.palette = wholePalette(layout, pngNeedsWhole(layout, true) ? rows_.height() : 0);
            }
            return true;
        }
        if (layout.indexed()) return planIndexed(layout), true;
        return planTrueColour();
    }
    const PngForm &form() const { return form_; }
    size_t rowBytes() const {
        const size_t samples = form_.colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
        return (width_ * samples * static_cast<size_t>(form_.depth) + 7) / 8;
    }

    // The next row, rowBytes() bytes into out.
    bool next(uint8_t *out) {
        if (y_ < heldRows_) {
            const uint8_t *rgb = held_.data() + static_cast<size_t>(y_++) * width_ * 3;
            if (form_.colourType == PNG_COLOR_TYPE_RGB) {
                std::memcpy(out, rgb, width_ * 3);
                return true;
            }
            for (size_t x = 0; x < width_; ++x)
                values_[x] = toValue_[static_cast<uint8_t>(colours_.find(rgbAt(rgb + 3 * x)))];
            packValues(values_.data(), width_, form_.depth, out);
            return true;
        }
        const Bitmap *b = nullptr;
        int32_t index = 0;
        if (!rows_.next(b, index)) return false;
        ++y_;
        if (!indexed_) {
            image::rowToRgb(*b, index, out);
            return true;
        }
        const uint8_t *row = b->row(index);
        if (same_) {
            std::memcpy(out, row, rowBytes());
        } else if (form_.depth == bits_) {
            // Values of the same depth: a byte at a time; black and white
            // 1-bit pictures (white 0) turned into grey are the bits
            // inverted.
            const size_t bytes = rowBytes();
            if (invert_)
                for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~row[i]);
            else
                for (size_t i = 0; i < bytes; ++i) out[i] = byteMap_[row[i]];
            const size_t used = width_ * static_cast<size_t>(bits_) % 8;
            if (used != 0) out[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - used));
        } else {
            for (size_t x = 0; x < width_; ++x)
                values_[x] = value_[image::indexAt(row, bits_, static_cast<int32_t>(x))];
            packValues(values_.data(), width_, form_.depth, out);
        }
        return true;
    }

private:
    // Palette indexes: the colours of the indexes used (every index of a
    // 1-bit picture, which fewer bits cannot hold, and which streams), the
    // entries past the palette black.
    void planIndexed(const Bitmap &layout) {
        indexed_ = true;
        bits_ = layout.bitsPerPixel();
        const size_t full = size_t{1} << bits_;
        std::array<bool, 256> used{};
        if (bits_ == 1 || !rows_.holdsWhole()) {
            for (size_t i = 0; i < full; ++i) used[i] = true;
        } else {
            std::array<bool, 256> bytes{};
            const size_t rowBytes = (width_ * static_cast<size_t>(bits_) + 7) / 8;
            for (int32_t y = 0; y < layout.height(); ++y) {
                const uint8_t *row = layout.row(y);
                // Eight bytes at a time, those like the eight before them
                // (runs: most of a drawing or a page) seen already.
                const size_t whole = rowBytes - 1;
                uint64_t last = 0;
                size_t i = 0;
                for (bool any = false; i + 8 <= whole; i += 8) {
                    uint64_t word;
                    std::memcpy(&word, row + i, 8);
                    if (any && word == last) continue;
                    for (size_t k = 0; k < 8; ++k) bytes[row[i + k]] = true;
                    last = word;
                    any = true;
                }
                for (; i < whole; ++i) bytes[row[i]] = true;
            }
            for (size_t i = 0; i < 256; ++i)
                if (bytes[i]) {
                    if (bits_ == 8) used[i] = true;
                    else used[i >> 4] = used[i & 15] = true;
                }
            // The last byte of each row holds padding beyond the width.
            for (int32_t y = 0; y < layout.height(); ++y)
                for (size_t x = (rowBytes - 1) * 8 / static_cast<size_t>(bits_); x < width_; ++x)
                    used[image::indexAt(layout.row(y), bits_, static_cast<int32_t>(x))] = true;
        }
        const auto entries = layout.palette();
        std::vector<png_color> colours;
        for (size_t i = 0; i < full; ++i) {
            if (!used[i]) continue;
            const png_color c = i < entries.size() ? png_color{entries[i].red, entries[i].green, entries[i].blue}
                                                   : png_color{0, 0, 0};
            size_t at = 0;
            while (at < colours.size() && !(colours[at].red == c.red && colours[at].green == c.green &&
                                            colours[at].blue == c.blue))
                ++at;
            if (at == colours.size()) colours.push_back(c);
            value_[i] = static_cast<uint8_t>(at);
        }
        formFor(colours, form_, value_);
        same_ = form_.depth == bits_;
        for (size_t i = 0; i < full; ++i) same_ = same_ && (!used[i] || value_[i] == i);
        invert_ = bits_ == 1 && form_.depth == 1 && value_[0] == 1 && value_[1] == 0;
        if (form_.depth == bits_) {
            const unsigned mask = (1u << bits_) - 1;
            for (unsigned b = 0; b < 256; ++b) {
                unsigned out = 0;
                for (int shift = 8 - bits_; shift >= 0; shift -= bits_) out |= unsigned{value_[(b >> shift) & mask]} << shift;
                byteMap_[b] = static_cast<uint8_t>(out);
            }
        }
        values_.resize(width_);
    }

    // True colour: rows are held as RGB until a 257th colour shows, or to
    // the end, when a palette holds them all.
    bool planTrueColour() {
        const size_t line = width_ * 3;
        bool many = false;
        while (heldRows_ < rows_.height() && !many) {
            const Bitmap *b = nullptr;
            int32_t index = 0;
            if (!rows_.next(b, index)) return false;
            held_.resize(held_.size() + line);
            uint8_t *rgb = held_.data() + held_.size() - line;
            image::rowToRgb(*b, index, rgb);
            ++heldRows_;
            uint32_t last = ~0u;
            for (size_t x = 0; x < width_ && !many; ++x) {
                const uint32_t c = rgbAt(rgb + 3 * x);
                if (c != last) many = colours_.find(c) < 0;
                last = c;
            }
        }
        if (many) {
            form_.depth = 8;
            form_.colourType = PNG_COLOR_TYPE_RGB;
            return true;
        }
        for (size_t i = 0; i < toValue_.size(); ++i) toValue_[i] = static_cast<uint8_t>(i);
        formFor(colours_.colours(), form_, toValue_);
        values_.resize(width_);
        return true;
    }

    RowSource &rows_;
    size_t width_;
    PngForm form_;
    bool indexed_ = false;
    int32_t bits_ = 0;
    std::array<uint8_t, 256> value_{};   // palette index -> value in the PNG
    std::array<uint8_t, 256> byteMap_{}; // a byte of indexes -> the same of values
    bool same_ = false;                  // the indexes are the values
    bool invert_ = false;                // the values are the indexes' bits inverted
    std::array<uint8_t, 256> toValue_{}; // true colour's colour index -> value in the PNG
    std::vector<uint8_t> values_;
    std::vector<uint8_t> held_; // RGB rows read ahead
    int32_t heldRows_ = 0, y_ = 0;
    ColourSet colours_;
};

struct WriteSetup {
    png_uint_32 width, height;
    int depth, colourType;
    int level; // -1: chosen for the picture; palettes and grey below 8 bits go through writeBands
    const png_color *palette;
    int paletteSize;
    bool phys;
    png_uint_32 xppm, yppm;
};

bool guardedWriteHeader(png_structp png, png_infop info, const WriteSetup *s) {
    if (setjmp(jumpBuffer(png))) return false;
    lib().png_set_IHDR(png, info, s->width, s->height, s->depth, s->colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->depth == 8 && s->colourType != PNG_COLOR_TYPE_PALETTE) {
        // Samples: the level asked for or zlib's default, each row with the
        // filter libpng finds best for it. The others go through writeBands.
        lib().png_set_compression_level(png, s->level >= 0 ? s->level : Z_DEFAULT_COMPRESSION);
        lib().png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    }
    if (s->palette != nullptr) lib().png_set_PLTE(png, info, s->palette, s->paletteSize);
    if (s->phys) lib().png_set_pHYs(png, info, s->xppm, s->yppm, PNG_RESOLUTION_METER);
    lib().png_write_info(png, info);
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

// Palettes and grey below 8 bits: the rows are compressed in bands on up to `threads` threads and
// written as one IDAT chunk a band. By default each band's compression is
// chosen from its bytes (bandSetting()): a page of text, a drawing, noise
// each get what finds their kind of repeats, fast; a small picture, where a
// trial would see too little, gets level 6 with its rows unfiltered or
// through the Up filter, whichever is smaller. A level asked for is every
// band's, chosen the same way between the filters.
constexpr size_t kBandBytes = size_t{128} << 10;
constexpr size_t kSmallPicture = size_t{256} << 10;
constexpr int kLargePictureLevel = 6;

Status writeBands(png_structp png, PngPixels &pixels, RowSource &rows, int32_t level, unsigned threads,
                  PngState &state, const std::string &name) {
    const size_t rowBytes = pixels.rowBytes();
    const size_t line = rowBytes + 1;
    const size_t height = static_cast<size_t>(rows.height());
    const size_t perBand = std::max<size_t>(1, kBandBytes / line);
    const size_t bands = (height + perBand - 1) / perBand;
    const auto fill = [&](size_t band, std::vector<uint8_t> &bytes) {
        const size_t count = std::min(perBand, height - band * perBand);
        bytes.resize(count * line);
        for (size_t y = 0; y < count; ++y) {
            bytes[y * line] = PNG_FILTER_VALUE_NONE;
            if (!pixels.next(&bytes[y * line + 1])) return false;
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

bool pngNeedsWhole(const Bitmap &layout, bool keepPalette) {
    if (keepPalette) return layout.indexed() && layout.palette().size() < (size_t{1} << layout.bitsPerPixel());
    return layout.indexed() && layout.bitsPerPixel() > 1;
}

Status writePng(std::FILE *out, RowSource &rows, const std::string &name, int32_t level, unsigned threads,
                bool keepPalette) {
    if (Status s = pngAvailable(name); !s.ok()) return s;
    const Bitmap &layout = rows.layout();
    if (rows.width() == 0 || rows.height() == 0)
        return Status::failure(Error::unsupported, name, "a PNG cannot hold an image without pixels");
    if (pngNeedsWhole(layout, keepPalette) && !rows.holdsWhole())
        return Status::failure(Error::refused, name, "the palette needs the whole picture");
    try {
        PngPixels pixels(rows);
        if (!pixels.plan(keepPalette)) return rows.failure();
        const PngForm &form = pixels.form();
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

        const WriteSetup setup{static_cast<png_uint_32>(rows.width()),
                               static_cast<png_uint_32>(rows.height()),
                               form.depth,
                               form.colourType,
                               level,
                               form.palette.empty() ? nullptr : form.palette.data(),
                               static_cast<int>(form.palette.size()),
                               rows.hasResolution(),
                               dpiToPixelsPerMetre(rows.xDpi()),
                               dpiToPixelsPerMetre(rows.yDpi())};
        if (!guardedWriteHeader(w.png, w.info, &setup)) return writeFailure(state, name);
        if (!form.filtered()) {
            if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostPngThreads);
            return writeBands(w.png, pixels, rows, level, threads, state, name);
        }
        std::vector<uint8_t> row(pixels.rowBytes());
        for (int32_t y = 0; y < rows.height(); ++y) {
            if (!pixels.next(row.data())) return rows.failure();
            if (!guardedWriteRow(w.png, row.data())) return writeFailure(state, name);
        }
        if (!guardedWriteEnd(w.png)) return writeFailure(state, name);
    } catch (const std::bad_alloc &) {
        return Status::failure(Error::memory, name, "not enough memory");
    }
    return Status::success();
}

} // namespace cli
