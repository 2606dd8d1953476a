/*
 * Turns a netpbm stream into rows of pixels and turns rows back into a netpbm stream, holding one
 * row at a time in both directions. For reading, openNetpbm parses the header, checks the size
 * against the pixel limit, and only then lets NetpbmRows allocate its buffers. The row source it
 * hands out goes on reading from the same stream, so that stream must sit exactly on the first
 * sample when the header is done. For writing, the header is chosen from the format and the
 * layout's palette, then rows are pulled from the source, converted and written in order.
 */
#include "cli/netpbm_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/image/pixels.h"

namespace cli {
namespace {

using image::Bitmap;

constexpr const char *kTruncated = "file ends before the last row";
constexpr const char *kAboveMax = "a sample is above the maximum value";

// A fixed set of characters, so the locale has no say; EOF is not white space, which lets
// skipSpace stop on it.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments (from '#' to the end of the line).
int skipSpace(std::FILE *f) {
    // The character returned has already been taken from the stream. A comment leaves c on its
    // newline, which the next turn skips as white space, or on EOF, which is returned.
    int c = getc_unlocked(f);
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n') c = getc_unlocked(f);
        } else if (isSpace(c)) {
            c = getc_unlocked(f);
        } else {
            return c;
        }
    }
}

// A decimal number after white space and comments, at most max.
bool readNumber(std::FILE *f, uint32_t max, uint32_t &out) {
    int c = skipSpace(f);
    if (c == EOF || !std::isdigit(c)) return false;
    uint64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked at each digit, so v stays small and a long run of digits cannot overflow it.
        if (v > max) return false;
        c = getc_unlocked(f);
    }
    // The character after the number goes back. In a raw image it is the single white-space byte
    // that readHeader takes next, and the byte after that is already a sample.
    if (c != EOF) ungetc(c, f);
    out = static_cast<uint32_t>(v);
    return true;
}

// The defaults suit PBM, whose header gives neither a depth nor a maximum: one sample a pixel, 0
// or 1.
struct Header {
    int kind = 0; // the digit after 'P'
    uint32_t width = 0, height = 0, depth = 1, maxval = 1;
    bool plain() const { return kind >= 1 && kind <= 3; }
};

// "WIDTH 3" and the like up to ENDHDR.
bool readPamHeader(std::FILE *f, Header &h) {
    // The fields may come in any order and a repeated one overwrites the earlier value, but all
    // four must have been seen by ENDHDR.
    bool haveW = false, haveH = false, haveD = false, haveM = false;
    for (;;) {
        int c = skipSpace(f);
        std::string word;
        // The bound keeps a file without white space from growing the word endlessly; a word cut
        // at 32 characters matches no keyword and is refused.
        while (c != EOF && !isSpace(c) && word.size() < 32) {
            word += static_cast<char>(c);
            c = getc_unlocked(f);
        }
        if (word.empty()) return false;
        if (word == "ENDHDR") {
            while (c != EOF && c != '\n') c = getc_unlocked(f);
            // The newline must be there, since the samples begin right after it.
            return haveW && haveH && haveD && haveM && c == '\n';
        }
        // The tuple type is skipped: depth and maximum value alone decide how the samples are
        // read.
        if (word == "TUPLTYPE") {
            while (c != EOF && c != '\n') c = getc_unlocked(f);
            continue;
        }
        uint32_t v = 0;
        if (!readNumber(f, 1u << 24, v)) return false;
        if (word == "WIDTH") h.width = v, haveW = true;
        else if (word == "HEIGHT") h.height = v, haveH = true;
        else if (word == "DEPTH") h.depth = v, haveD = true;
        else if (word == "MAXVAL") h.maxval = v, haveM = true;
        else return false;
    }
}

// The header of P1 to P7; the stream is left at the first sample.
std::string readHeader(std::FILE *f, Header &h) {
    // Two declarators in one declaration are evaluated left to right, so p is the first byte and k
    // the second.
    const int p = getc_unlocked(f), k = getc_unlocked(f);
    if (p == EOF) return "is empty";
    if (p != 'P' || k < '1' || k > '7') return "not a netpbm image";
    h.kind = k - '0';
    if (h.kind == 7) {
        if (!readPamHeader(f, h)) return "damaged PAM header";
    } else {
        if (!readNumber(f, 1u << 24, h.width) || !readNumber(f, 1u << 24, h.height))
            return "damaged netpbm header";
        // PBM has no maximum value in its header, so reading one would swallow the first pixels.
        if (h.kind != 1 && h.kind != 4 && !readNumber(f, 65535, h.maxval)) return "damaged netpbm header";
        h.depth = h.kind == 3 || h.kind == 6 ? 3 : 1;
        // One white-space byte ends the header of a raw image.
        if (!h.plain() && !isSpace(getc_unlocked(f))) return "damaged netpbm header";
    }
    // Zero would make scale() divide by zero. The upper bound matters for PAM, whose fields are
    // read with a limit of 1 << 24, while a raw sample has two bytes at most.
    if (h.maxval == 0 || h.maxval > 65535) return "unsupported maximum value " + std::to_string(h.maxval);
    if (h.width > static_cast<uint32_t>(image::kMaxBitmapSide) ||
        h.height > static_cast<uint32_t>(image::kMaxBitmapSide))
        return "image too large";
    if (h.depth < 1 || h.depth > 4) return "unsupported PAM depth " + std::to_string(h.depth);
    return {};
}

constexpr PaletteEntry kWhite{255, 255, 255, 0};
constexpr PaletteEntry kBlack{0, 0, 0, 0};

// Entry i is grey level i, so an 8-bit sample can be stored unchanged as its own palette index.
std::array<PaletteEntry, 256> greys() {
    std::array<PaletteEntry, 256> g{};
    for (size_t i = 0; i < g.size(); ++i) {
        const auto v = static_cast<uint8_t>(i);
        g[i] = PaletteEntry{v, v, v, 0};
    }
    return g;
}

// The rows of a netpbm image after its header, one at a time.
class NetpbmRows : public StreamedRows {
public:
    // The input and its stream are only referred to and must outlive this object; the header is
    // copied.
    NetpbmRows(InputFile &in, std::FILE *f, const Header &h) : in_(in), f_(f), h_(h) {}

    // Must succeed before the first row is read: it sets up the row, its palette, the scaling
    // table and the sample buffers.
    Status start() {
        const bool pbm = h_.kind == 1 || h_.kind == 4;
        // Only a PAM gets the 1-bit form here; a PGM with maximum 1 stays at 8 bits, its samples
        // becoming 0 and 255.
        const bool blackWhite = h_.kind == 7 && h_.depth == 1 && h_.maxval == 1;
        // Depth 2 is grey with alpha, which ends as plain grey once laid over white, so it needs 8
        // bits just as depth 1 does.
        const int32_t bits = pbm || blackWhite ? 1 : h_.depth >= 3 ? 24 : 8;
        if (!startRows(static_cast<int32_t>(h_.width), static_cast<int32_t>(h_.height), bits))
            return Status::failure(Error::memory, in_.name(), "not enough memory");
        if (pbm) {
            const PaletteEntry mono[2] = {kWhite, kBlack};
            row_.setPalette(mono);
        } else if (blackWhite) {
            const PaletteEntry mono[2] = {kBlack, kWhite};
            row_.setPalette(mono);
        } else if (bits == 8) {
            row_.setPalette(greys());
        }
        pbm_ = pbm;
        // Entries above the maximum stay 0 and are not used, because larger samples are refused
        // before the lookup.
        for (uint32_t v = 0; v < 256 && v <= h_.maxval; ++v) scale_[v] = scale(v);
        try {
            const size_t count = static_cast<size_t>(h_.width) * h_.depth;
            samples_.resize(count);
            if (!h_.plain() && !pbm) raw_.resize(count * (h_.maxval > 255 ? 2 : 1));
        } catch (const std::bad_alloc &) {
            return Status::failure(Error::memory, in_.name(), "not enough memory");
        }
        return Status::success();
    }

private:
    // Each row is read into the same one-row bitmap, so the pixels of the previous row are
    // overwritten.
    bool readRow(const Bitmap *&bitmap, int32_t &index) override {
        uint8_t *row = row_.row(0);
        if (const char *e = pbm_ ? pbmRow(row) : sampleRow(row); e != nullptr) {
            // A read error also shows up as a short read, so it is ruled out before the file is
            // called truncated.
            if (std::ferror(f_)) return fail(in_.readFailure(errno));
            // Compares pointers, not text: the row readers must return kTruncated itself for this
            // case to be recognised.
            if (e == kTruncated)
                return fail(Status::failure(Error::truncated, in_.name(),
                                            std::string(e) + " (" + std::to_string(rowsRead_) + " of " +
                                                std::to_string(height_) + " rows read)"));
            return fail(Status::failure(Error::damaged, in_.name(), e));
        }
        bitmap = &row_;
        index = 0;
        return true;
    }

    // Each returns null when the row was read, else what went wrong.
    const char *pbmRow(uint8_t *row) {
        const size_t stride = (static_cast<size_t>(h_.width) + 7) / 8;
        if (stride == 0) return nullptr;
        if (h_.kind == 4) {
            if (std::fread(row, 1, stride, f_) != stride) return kTruncated;
            // Clears the padding bits after the last pixel. For width 10, 0xFF00 >> 2 is 0x3FC0,
            // whose low byte 0xC0 keeps the two leftmost bits.
            row[stride - 1] &= static_cast<uint8_t>(h_.width % 8 ? 0xFF00 >> (h_.width % 8) : 0xFF);
            return nullptr;
        }
        std::memset(row, 0, stride);
        for (uint32_t x = 0; x < h_.width; ++x) {
            // Digits in a plain PBM may stand side by side, as in "0110", so each pixel is one
            // character and readNumber would not do.
            const int c = skipSpace(f_);
            if (c == EOF) return kTruncated;
            if (c != '0' && c != '1') return "damaged pixel in a plain PBM";
            // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
            if (c == '1') row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        return nullptr;
    }

    // width * depth samples into samples_, scaled to 8 bits.
    const char *readSamples() {
        const size_t count = samples_.size();
        if (count == 0) return nullptr;
        if (h_.plain()) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t v;
                // A number that cannot be read because the file ran out means missing rows;
                // anything else in its place is damage.
                if (!readNumber(f_, 65535, v)) return std::feof(f_) ? kTruncated : "damaged sample";
                if (v > h_.maxval) return kAboveMax;
                samples_[i] = v < 256 ? scale_[v] : scale(v);
            }
            return nullptr;
        }
        if (std::fread(raw_.data(), 1, raw_.size(), f_) != raw_.size()) return kTruncated;
        if (h_.maxval > 255) {
            for (size_t i = 0; i < count; ++i) {
                // Two-byte samples have the high byte first: 0x01 0x02 is 258.
                const uint32_t v = static_cast<uint32_t>(raw_[2 * i] << 8 | raw_[2 * i + 1]);
                if (v > h_.maxval) return kAboveMax;
                samples_[i] = scale(v);
            }
        } else {
            for (size_t i = 0; i < count; ++i) {
                if (raw_[i] > h_.maxval) return kAboveMax;
                samples_[i] = scale_[raw_[i]];
            }
        }
        return nullptr;
    }

    // The cases follow the bits per pixel chosen in start(), and the samples are already scaled to
    // 0..255 here.
    const char *sampleRow(uint8_t *row) {
        if (const char *e = readSamples(); e != nullptr) return e;
        const size_t w = h_.width, depth = h_.depth;
        const uint8_t *s = samples_.data();
        switch (row_.bitsPerPixel()) {
        case 1: // PAM black and white: 1 is white, stored as index 1
            std::memset(row, 0, (w + 7) / 8);
            for (size_t x = 0; x < w; ++x)
                if (s[x * depth] >= 128) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            break;
        case 8:
            if (depth == 2)
                for (size_t x = 0; x < w; ++x) row[x] = image::overWhite(s[2 * x], s[2 * x + 1]);
            else if (w > 0)
                std::memcpy(row, s, w);
            break;
        default: // 24 bits from RGB or RGB with alpha
            // Samples come as red, green, blue, but the bitmap stores blue first. Without an alpha
            // sample the pixel counts as opaque, 255.
            for (size_t x = 0; x < w; ++x, s += depth, row += 3) {
                const uint8_t a = depth == 4 ? s[3] : 255;
                row[0] = image::overWhite(s[2], a);
                row[1] = image::overWhite(s[1], a);
                row[2] = image::overWhite(s[0], a);
            }
        }
        return nullptr;
    }

    // Rounds to the nearest value: with maximum 15, 7 gives (1785 + 7) / 15 = 119, and 15 gives
    // 255. v must not exceed the maximum, or the result would not fit in 8 bits.
    uint8_t scale(uint32_t v) const { return static_cast<uint8_t>((v * 255 + h_.maxval / 2) / h_.maxval); }

    InputFile &in_;
    std::FILE *f_;
    Header h_;
    bool pbm_ = false;
    std::array<uint8_t, 256> scale_{};
    // The bytes of a row as read, before scaling; left empty for plain images and for PBM.
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> samples_;
};

// The colours of an indexed layout's pixel values: 2^bits entries, those
// past colorCount black.
std::vector<PaletteEntry> indexColours(const Bitmap &b) {
    std::vector<PaletteEntry> c(size_t{1} << b.bitsPerPixel(), kBlack);
    const auto p = b.palette();
    std::copy_n(p.begin(), std::min(p.size(), c.size()), c.begin());
    return c;
}

// An empty row may come with a null pointer, so nothing is passed to fwrite then.
bool putAll(std::FILE *out, const void *data, size_t bytes) {
    return bytes == 0 || std::fwrite(data, 1, bytes, out) == bytes;
}

} // namespace

PamKind pamKindFor(const Bitmap &b) {
    if (!b.indexed()) return PamKind::rgb;
    // Only a 1-bit layout can be black and white; an 8-bit one whose palette holds just those two
    // colours is still written as grey.
    bool grey = true, blackWhite = b.bitsPerPixel() == 1;
    for (const PaletteEntry &e : indexColours(b)) {
        grey = grey && e.red == e.green && e.green == e.blue;
        // grey has just been updated for this entry, so testing red alone covers all three
        // components.
        blackWhite = blackWhite && grey && (e.red == 0 || e.red == 255);
    }
    return blackWhite ? PamKind::blackAndWhite : grey ? PamKind::grayscale : PamKind::rgb;
}

// source is set only on success; on a failure it is left as it was.
Status openNetpbm(InputFile &in, const ReadOptions &options, std::unique_ptr<RowSource> &source) {
    std::FILE *f = in.stream();
    if (f == nullptr) return Status::failure(Error::memory, in.name(), "not enough memory");
    Header h;
    if (std::string e = readHeader(f, h); !e.empty()) {
        if (std::ferror(f)) return in.readFailure(errno);
        // The error kind is picked by the exact text from readHeader, so a change of wording there
        // must be made here too.
        return Status::failure(e == "is empty" ? Error::open : e == "image too large" ? Error::tooLarge : Error::format,
                               in.name(), e);
    }
    if (std::string e = pixelLimitText(h.width, h.height, options.maxPixels); !e.empty())
        return Status::failure(Error::tooLarge, in.name(), e);
    auto rows = std::make_unique<NetpbmRows>(in, f, h);
    if (Status s = rows->start(); !s.ok()) return s;
    source = std::move(rows);
    return Status::success();
}

Status writeNetpbm(std::FILE *out, Format format, RowSource &rows, const image::MonoOptions &mono,
                   const std::string &name) {
    const Bitmap &layout = rows.layout();
    const int32_t w = rows.width(), h = rows.height();
    const std::string size = std::to_string(w) + " " + std::to_string(h) + "\n";
    // Reads errno when called, so it has to come straight after the write that failed.
    const auto fail = [&] {
        return Status::failure(errno == EPIPE ? Error::brokenPipe : Error::write, name,
                               std::string("could not write the whole file: ") + std::strerror(errno));
    };
    try {
        if (format == Format::pbm) {
            const std::string head = "P4\n" + size;
            if (!putAll(out, head.data(), head.size())) return fail();
            image::InkRows ink(layout, mono);
            std::vector<uint8_t> row(ink.rowBytes());
            for (int32_t y = 0; y < h; ++y) {
                const Bitmap *b = nullptr;
                int32_t index = 0;
                // The source's own failure is passed on, so that a bad input is not reported as a
                // failed write.
                if (!rows.next(b, index)) return rows.failure();
                ink.next(*b, index, row.data());
                if (!putAll(out, row.data(), row.size())) return fail();
            }
            return Status::success();
        }
        const std::array<uint8_t, 256> lut = image::paletteLuminance(layout);
        PamKind kind = format == Format::pgm ? PamKind::grayscale : format == Format::ppm ? PamKind::rgb : pamKindFor(layout);
        std::string head;
        if (format == Format::pgm) head = "P5\n" + size + "255\n";
        else if (format == Format::ppm) head = "P6\n" + size + "255\n";
        else {
            // Indexed by the value of PamKind, so the names must stay in the order of its
            // enumerators.
            static const char *types[] = {"BLACKANDWHITE", "GRAYSCALE", "RGB"};
            const int k = static_cast<int>(kind);
            head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                   (kind == PamKind::rgb ? "3" : "1") + "\nMAXVAL " + (kind == PamKind::blackAndWhite ? "1" : "255") +
                   "\nTUPLTYPE " + types[k] + "\nENDHDR\n";
        }
        if (!putAll(out, head.data(), head.size())) return fail();
        // PAM samples are not packed: even black and white takes a whole byte for each pixel.
        const size_t rowBytes = static_cast<size_t>(w) * (kind == PamKind::rgb ? 3 : 1);
        std::vector<uint8_t> row(rowBytes);
        for (int32_t y = 0; y < h; ++y) {
            const Bitmap *b = nullptr;
            int32_t index = 0;
            if (!rows.next(b, index)) return rows.failure();
            if (kind == PamKind::rgb) {
                image::rowToRgb(*b, index, row.data());
            } else {
                image::rowToLuminance(*b, index, lut, row.data());
                // The header promised a maximum of 1, so luminance from 128 up becomes 1 and the
                // rest 0.
                if (kind == PamKind::blackAndWhite)
                    for (auto &v : row) v = v >= 128 ? 1 : 0;
            }
            if (!putAll(out, row.data(), row.size())) return fail();
        }
        // The stream is not flushed here, so a write error may still appear when the caller
        // flushes or closes it.
        return Status::success();
    } catch (const std::bad_alloc &) {
        return Status::failure(Error::memory, name, "not enough memory");
    }
}

} // namespace cli
