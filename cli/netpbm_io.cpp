#include "cli/netpbm_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "toolkit/pixels.h"

namespace cli {
namespace {

using toolkit::Bitmap;
using toolkit::Status;

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Stream buffers: large enough that reads are few, small enough that their
// pages are few. They are not zeroed; stdio fills them.
constexpr size_t kStreamBuffer = size_t{64} << 10;

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments (from '#' to the end of the line).
int skipSpace(std::FILE *f) {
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
        if (v > max) return false;
        c = getc_unlocked(f);
    }
    if (c != EOF) ungetc(c, f);
    out = static_cast<uint32_t>(v);
    return true;
}

struct Header {
    int kind = 0; // the digit after 'P'
    uint32_t width = 0, height = 0, depth = 1, maxval = 1;
    bool plain() const { return kind >= 1 && kind <= 3; }
};

// "WIDTH 3" and the like up to ENDHDR.
bool readPamHeader(std::FILE *f, Header &h) {
    bool haveW = false, haveH = false, haveD = false, haveM = false;
    for (;;) {
        int c = skipSpace(f);
        std::string word;
        while (c != EOF && !isSpace(c) && word.size() < 32) {
            word += static_cast<char>(c);
            c = getc_unlocked(f);
        }
        if (word.empty()) return false;
        if (word == "ENDHDR") {
            while (c != EOF && c != '\n') c = getc_unlocked(f);
            return haveW && haveH && haveD && haveM && c == '\n';
        }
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
    const int p = getc_unlocked(f), k = getc_unlocked(f);
    if (p != 'P' || k < '1' || k > '7') return "not a netpbm image";
    h.kind = k - '0';
    if (h.kind == 7) {
        if (!readPamHeader(f, h)) return "damaged PAM header";
    } else {
        if (!readNumber(f, 1u << 24, h.width) || !readNumber(f, 1u << 24, h.height))
            return "damaged netpbm header";
        if (h.kind != 1 && h.kind != 4 && !readNumber(f, 65535, h.maxval)) return "damaged netpbm header";
        h.depth = h.kind == 3 || h.kind == 6 ? 3 : 1;
        // One white-space byte ends the header of a raw image.
        if (!h.plain() && !isSpace(getc_unlocked(f))) return "damaged netpbm header";
    }
    if (h.maxval == 0 || h.maxval > 65535) return "unsupported maximum value " + std::to_string(h.maxval);
    if (h.width > static_cast<uint32_t>(toolkit::kMaxBitmapSide) ||
        h.height > static_cast<uint32_t>(toolkit::kMaxBitmapSide))
        return "image too large";
    if (h.depth < 1 || h.depth > 4) return "unsupported PAM depth " + std::to_string(h.depth);
    return {};
}

// Reads one row of samples into 8-bit values, scaled from maxval.
class SampleReader {
public:
    SampleReader(std::FILE *f, const Header &h) : f_(f), h_(h) {
        for (uint32_t v = 0; v < 256 && v <= h.maxval; ++v) scale_[v] = scale(v);
        if (!h.plain()) raw_.resize(static_cast<size_t>(h.width) * h.depth * (h.maxval > 255 ? 2 : 1));
    }
    // count = width * depth samples. Empty string when all went well.
    std::string read(uint8_t *out, size_t count) {
        if (h_.plain()) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t v;
                if (!readNumber(f_, 65535, v)) return std::feof(f_) ? kTruncated : "damaged sample";
                if (v > h_.maxval) return kAboveMax;
                out[i] = scaleAny(v);
            }
            return {};
        }
        const size_t bytes = h_.maxval > 255 ? 2 * count : count;
        if (std::fread(raw_.data(), 1, bytes, f_) != bytes) return kTruncated;
        if (h_.maxval > 255) {
            for (size_t i = 0; i < count; ++i) {
                const uint32_t v = static_cast<uint32_t>(raw_[2 * i] << 8 | raw_[2 * i + 1]);
                if (v > h_.maxval) return kAboveMax;
                out[i] = scale(v);
            }
        } else {
            for (size_t i = 0; i < count; ++i) {
                if (raw_[i] > h_.maxval) return kAboveMax;
                out[i] = scale_[raw_[i]];
            }
        }
        return {};
    }

    static constexpr const char *kTruncated = "file ends before the last row";
    static constexpr const char *kAboveMax = "a sample is above the maximum value";

private:
    uint8_t scale(uint32_t v) const { return static_cast<uint8_t>((v * 255 + h_.maxval / 2) / h_.maxval); }
    uint8_t scaleAny(uint32_t v) const { return v < 256 ? scale_[v] : scale(v); }

    std::FILE *f_;
    const Header &h_;
    std::array<uint8_t, 256> scale_{};
    std::vector<uint8_t> raw_;
};

uint8_t overWhite(uint8_t c, uint8_t alpha) {
    return static_cast<uint8_t>((c * alpha + 255 * (255 - alpha) + 127) / 255);
}

std::string readPbmRows(std::FILE *f, const Header &h, Bitmap &b) {
    const size_t stride = (static_cast<size_t>(h.width) + 7) / 8;
    const auto mask = static_cast<uint8_t>(h.width % 8 ? 0xFF00 >> (h.width % 8) : 0xFF);
    for (uint32_t y = 0; y < h.height; ++y) {
        uint8_t *row = b.imageRow(static_cast<int32_t>(y));
        if (h.kind == 4) {
            if (std::fread(row, 1, stride, f) != stride) return SampleReader::kTruncated;
            if (stride > 0) row[stride - 1] &= mask;
            continue;
        }
        for (uint32_t x = 0; x < h.width; ++x) {
            const int c = skipSpace(f);
            if (c == EOF) return SampleReader::kTruncated;
            if (c != '0' && c != '1') return "damaged pixel in a plain PBM";
            if (c == '1') row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return {};
}

std::string readSampleRows(std::FILE *f, const Header &h, Bitmap &b) {
    SampleReader reader(f, h);
    const size_t w = h.width;
    std::vector<uint8_t> samples(w * h.depth);
    for (uint32_t y = 0; y < h.height; ++y) {
        if (std::string e = reader.read(samples.data(), samples.size()); !e.empty()) return e;
        uint8_t *row = b.imageRow(static_cast<int32_t>(y));
        const uint8_t *s = samples.data();
        switch (b.bitsPerPixel()) {
        case 1: // PAM black and white: 1 is white, stored as index 1
            for (size_t x = 0; x < w; ++x)
                if (s[x * h.depth] >= 128) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            break;
        case 8:
            if (h.depth == 2)
                for (size_t x = 0; x < w; ++x) row[x] = overWhite(s[2 * x], s[2 * x + 1]);
            else
                std::memcpy(row, s, w);
            break;
        default: // 24 bits from RGB or RGB with alpha
            for (size_t x = 0; x < w; ++x, s += h.depth, row += 3) {
                const uint8_t a = h.depth == 4 ? s[3] : 255;
                row[0] = overWhite(s[2], a);
                row[1] = overWhite(s[1], a);
                row[2] = overWhite(s[0], a);
            }
        }
    }
    return {};
}

constexpr PaletteEntry kWhite{255, 255, 255, 0};
constexpr PaletteEntry kBlack{0, 0, 0, 0};

std::array<PaletteEntry, 256> greys() {
    std::array<PaletteEntry, 256> g{};
    for (size_t i = 0; i < g.size(); ++i) {
        const auto v = static_cast<uint8_t>(i);
        g[i] = PaletteEntry{v, v, v, 0};
    }
    return g;
}

// The colours of an indexed bitmap's pixel values: 2^bits entries, those
// past colorCount black.
std::vector<PaletteEntry> indexColours(const Bitmap &b) {
    std::vector<PaletteEntry> c(size_t{1} << b.bitsPerPixel(), kBlack);
    const auto p = b.palette();
    std::copy_n(p.begin(), std::min(p.size(), c.size()), c.begin());
    return c;
}

bool putAll(std::FILE *out, const void *data, size_t bytes) { return std::fwrite(data, 1, bytes, out) == bytes; }

} // namespace

PamKind pamKindFor(const Bitmap &b) {
    if (!b.indexed()) return PamKind::rgb;
    bool grey = true, blackWhite = b.bitsPerPixel() == 1;
    for (const PaletteEntry &e : indexColours(b)) {
        grey = grey && e.red == e.green && e.green == e.blue;
        blackWhite = blackWhite && grey && (e.red == 0 || e.red == 255);
    }
    return blackWhite ? PamKind::blackAndWhite : grey ? PamKind::grayscale : PamKind::rgb;
}

Status readNetpbm(const std::string &path, Bitmap &bitmap) {
    bitmap = Bitmap{};
    if (std::string why = toolkit::whyUnreadable(path); !why.empty())
        return Status::failure(FLT_OPEN_FAILED, path, why);
    std::unique_ptr<char[]> buffer(new char[kStreamBuffer]); // outlives the stream that uses it
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return Status::failure(FLT_OPEN_FAILED, path, std::strerror(errno));
    std::setvbuf(f.get(), buffer.get(), _IOFBF, kStreamBuffer);

    Header h;
    if (std::string e = readHeader(f.get(), h); !e.empty()) return Status::failure(FLT_WRONG_FORMAT, path, e);

    const bool pbm = h.kind == 1 || h.kind == 4;
    const bool blackWhite = h.kind == 7 && h.depth == 1 && h.maxval == 1;
    const int32_t bits = pbm || blackWhite ? 1 : h.depth >= 3 ? 24 : 8;
    Bitmap b;
    if (!b.allocate(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height), bits))
        return Status::failure(FLT_NO_MEMORY, path, "not enough memory for the image");
    if (pbm) {
        const PaletteEntry mono[2] = {kWhite, kBlack};
        b.setPalette(mono);
    } else if (blackWhite) {
        const PaletteEntry mono[2] = {kBlack, kWhite};
        b.setPalette(mono);
    } else if (bits == 8) {
        b.setPalette(greys());
    }
    const std::string e = pbm ? readPbmRows(f.get(), h, b) : readSampleRows(f.get(), h, b);
    if (!e.empty()) return Status::failure(e == SampleReader::kTruncated ? FLT_FILE_TRUNCATED : FLT_WRONG_FORMAT, path, e);
    bitmap = std::move(b);
    return Status::success();
}

RawPbmReader::~RawPbmReader() {
    if (file_ != nullptr) std::fclose(file_);
}

Status RawPbmReader::open(const std::string &path, bool &raw) {
    raw = false;
    if (std::string why = toolkit::whyUnreadable(path); !why.empty())
        return Status::failure(FLT_OPEN_FAILED, path, why);
    buffer_.reset(new char[kStreamBuffer]);
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) return Status::failure(FLT_OPEN_FAILED, path, std::strerror(errno));
    std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBuffer);
    Header h;
    if (std::string e = readHeader(file_, h); !e.empty()) return Status::failure(FLT_WRONG_FORMAT, path, e);
    raw = h.kind == 4;
    width_ = static_cast<int32_t>(h.width);
    height_ = static_cast<int32_t>(h.height);
    return Status::success();
}

bool RawPbmReader::readRow(uint8_t *row) {
    const size_t stride = (static_cast<size_t>(width_) + 7) / 8;
    if (std::fread(row, 1, stride, file_) != stride) return false;
    if (stride > 0 && width_ % 8) row[stride - 1] &= static_cast<uint8_t>(0xFF00 >> (width_ % 8));
    return true;
}

Status writeNetpbm(std::FILE *out, Format format, const Bitmap &b, const toolkit::MonoOptions &mono,
                   const std::string &name) {
    const int32_t w = b.width(), h = b.height();
    const std::string size = std::to_string(w) + " " + std::to_string(h) + "\n";
    const auto fail = [&] { return Status::failure(FLT_WRITE_INCOMPLETE, name, std::strerror(errno)); };
    try {
        if (format == Format::pbm) {
            const std::string head = "P4\n" + size;
            if (!putAll(out, head.data(), head.size())) return fail();
            toolkit::MonoRows rows(b, mono);
            std::vector<uint8_t> row(rows.rowBytes());
            for (int32_t y = 0; y < h; ++y) {
                rows.fillInk(b.storageIndex(y), row.data());
                if (!putAll(out, row.data(), row.size())) return fail();
            }
            return Status::success();
        }
        const std::array<uint8_t, 256> lut = toolkit::paletteLuminance(b);
        PamKind kind = format == Format::pgm ? PamKind::grayscale : format == Format::ppm ? PamKind::rgb : pamKindFor(b);
        std::string head;
        if (format == Format::pgm) head = "P5\n" + size + "255\n";
        else if (format == Format::ppm) head = "P6\n" + size + "255\n";
        else {
            static const char *types[] = {"BLACKANDWHITE", "GRAYSCALE", "RGB"};
            const int k = static_cast<int>(kind);
            head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                   (kind == PamKind::rgb ? "3" : "1") + "\nMAXVAL " + (kind == PamKind::blackAndWhite ? "1" : "255") +
                   "\nTUPLTYPE " + types[k] + "\nENDHDR\n";
        }
        if (!putAll(out, head.data(), head.size())) return fail();
        const size_t rowBytes = static_cast<size_t>(w) * (kind == PamKind::rgb ? 3 : 1);
        std::vector<uint8_t> row(rowBytes);
        for (int32_t y = 0; y < h; ++y) {
            const int32_t index = b.storageIndex(y);
            if (kind == PamKind::rgb) {
                toolkit::rowToRgb(b, index, row.data());
            } else {
                toolkit::rowToLuminance(b, index, lut, row.data());
                if (kind == PamKind::blackAndWhite)
                    for (auto &v : row) v = v >= 128 ? 1 : 0;
            }
            if (!putAll(out, row.data(), row.size())) return fail();
        }
        return Status::success();
    } catch (const std::bad_alloc &) {
        return Status::failure(FLT_NO_MEMORY, name, "not enough memory");
    }
}

} // namespace cli
