// Draws the sample images of samples/: a one-plane line drawing with text,
// written by the filter's own save, and a 4-plane colour chart (XIMG palette),
// a 4-plane pattern in the GEM colours and an 8-plane grey ramp, written by the
// small plane writer below.
//
//   make_samples OUTPUT_FOLDER [FILTER_MODULE]

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/gem_file.h"
#include "cli/image/bitmap.h"
#include "fixtures/filter_host.h"
#include "fixtures/filter_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- A plane writer for multi-plane files --------------------------------

// Records for one plane: solid runs of 00 and FF, pattern runs (pattern
// length 1) for other repeated bytes, literal runs for the rest.
void encodePlane(const uint8_t *bytes, size_t n, Bytes &out) {
    size_t i = 0;
    Bytes literal;
    const auto flush = [&] {
        if (literal.empty()) return;
        out.push_back(0x80);
        out.push_back(static_cast<uint8_t>(literal.size()));
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    while (i < n) {
        size_t run = 1;
        while (i + run < n && bytes[i + run] == bytes[i] && run < 127) ++run;
        const uint8_t v = bytes[i];
        if ((v == 0x00 || v == 0xFF) && run >= 2) {
            flush();
            out.push_back(static_cast<uint8_t>((v == 0xFF ? 0x80 : 0x00) | run));
        } else if (run >= 3) {
            flush();
            out.insert(out.end(), {0x00, static_cast<uint8_t>(run), v});
        } else {
            for (size_t k = 0; k < run; ++k) {
                literal.push_back(v);
                if (literal.size() == 255) flush();
            }
        }
        i += run;
    }
    flush();
}

struct PlaneImage {
    int width = 0, height = 0, planes = 4;
    std::vector<uint8_t> pixels; // one value a pixel, rows top first
    std::vector<std::array<uint16_t, 3>> ximgPalette; // empty: plain header
    bool bareXimg = false; // an XIMG header without a palette
    uint16_t microns = 85;
};

// Splits row y into planes: plane p holds bit p of every pixel value.
Bytes planesOf(const PlaneImage &im, int y) {
    const size_t stride = (static_cast<size_t>(im.width) + 7) / 8;
    Bytes line(stride * static_cast<size_t>(im.planes), 0);
    for (int x = 0; x < im.width; ++x) {
        const uint8_t v = im.pixels[static_cast<size_t>(y) * im.width + x];
        for (int p = 0; p < im.planes; ++p)
            if (v >> p & 1) line[p * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return line;
}

Bytes encodeImage(const PlaneImage &im) {
    const auto word = [](auto v) { return static_cast<uint16_t>(v); };
    const gemimg_fixtures::HeaderFields fields{1, 8, word(im.planes), 1, word(im.microns), word(im.microns),
                                               word(im.width), word(im.height)};
    std::vector<uint16_t> palette;
    for (const auto &rgb : im.ximgPalette) palette.insert(palette.end(), rgb.begin(), rgb.end());
    Bytes out = im.ximgPalette.empty() && !im.bareXimg ? gemimg_fixtures::header(fields)
                                                       : gemimg_fixtures::ximgHeader(fields, palette);
    const size_t stride = (static_cast<size_t>(im.width) + 7) / 8;
    for (int y = 0; y < im.height;) {
        const Bytes line = planesOf(im, y);
        int copies = 1;
        while (y + copies < im.height && copies < 255 && planesOf(im, y + copies) == line) ++copies;
        if (copies > 1) out.insert(out.end(), {0x00, 0x00, 0xFF, static_cast<uint8_t>(copies)});
        for (int p = 0; p < im.planes; ++p) encodePlane(line.data() + p * stride, stride, out);
        y += copies;
    }
    return out;
}

// ---- The pictures -------------------------------------------------------

// A 4-plane chart: 16 bars of the colours 0..15, over a band of the colours
// in reverse and a checkerboard of 0 and 15.
PlaneImage colourChart(bool withPalette) {
    PlaneImage im;
    im.width = 160;
    im.height = 60;
    im.pixels.resize(static_cast<size_t>(im.width) * im.height);
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            uint8_t v;
            if (y < 36) v = static_cast<uint8_t>(x / 10);
            else if (y < 48) v = static_cast<uint8_t>(15 - x / 10);
            else v = ((x / 4 + y / 4) % 2) ? 15 : 0;
            im.pixels[static_cast<size_t>(y) * im.width + x] = v;
        }
    if (withPalette) {
        // A sunset: deep blue through purple and red to yellow, then white.
        for (int i = 0; i < 16; ++i) {
            const auto t = static_cast<uint16_t>(i * 1000 / 15);
            im.ximgPalette.push_back({t, static_cast<uint16_t>(t * t / 1000), static_cast<uint16_t>(i < 8 ? 600 - 75 * i : 50 * (i - 8))});
        }
        im.ximgPalette.back() = {1000, 1000, 1000};
    }
    return im;
}

// An 8-plane ramp from white (left) to black (right), under an XIMG header
// of 11 words, without a palette: its 256 greys show pixel value v as
// 255 - v.
PlaneImage greyRamp() {
    PlaneImage im;
    im.width = 256;
    im.height = 40;
    im.planes = 8;
    im.microns = 254;
    im.bareXimg = true;
    im.pixels.resize(static_cast<size_t>(im.width) * im.height);
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            const int level = y < 32 ? 255 - x : (x / 16 % 2 ? 0 : 255);
            im.pixels[static_cast<size_t>(y) * im.width + x] = static_cast<uint8_t>(255 - level);
        }
    return im;
}

// 5 x 7 letters for the drawing's title.
struct Glyph {
    char c;
    std::array<uint8_t, 7> rows; // 5 bits, the leftmost column in bit 4
};
constexpr Glyph kGlyphs[] = {
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};

class Canvas {
public:
    explicit Canvas(image::Bitmap &b) : b_(b) {}
    void ink(int x, int y) {
        if (x < 0 || y < 0 || x >= b_.width() || y >= b_.height()) return;
        b_.imageRow(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    void line(int x0, int y0, int x1, int y1) {
        const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            ink(x0, y0);
            if (x0 == x1 && y0 == y1) return;
            const int e2 = 2 * err;
            if (e2 >= dy) err += dy, x0 += sx;
            if (e2 <= dx) err += dx, y0 += sy;
        }
    }
    void box(int x0, int y0, int x1, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) ink(x, y);
    }
    void circle(int cx, int cy, int r) {
        int x = r, y = 0, err = 1 - r;
        while (x >= y) {
            for (const auto &[px, py] : {std::pair{x, y}, {y, x}, {-y, x}, {-x, y}, {-x, -y}, {-y, -x}, {y, -x}, {x, -y}})
                ink(cx + px, cy + py);
            ++y;
            if (err < 0) err += 2 * y + 1;
            else --x, err += 2 * (y - x) + 1;
        }
    }
    void text(int x, int y, const std::string &s, int scale) {
        for (char c : s) {
            for (const Glyph &g : kGlyphs) {
                if (g.c != c) continue;
                for (int r = 0; r < 7; ++r)
                    for (int col = 0; col < 5; ++col)
                        if (g.rows[r] >> (4 - col) & 1)
                            box(x + col * scale, y + r * scale, x + col * scale + scale - 1, y + r * scale + scale - 1);
            }
            x += 6 * scale;
        }
    }

private:
    image::Bitmap &b_;
};

bool drawing(const filter_host::FilterModule &filter, const fs::path &file) {
    image::Bitmap b;
    if (!b.allocate(320, 160, 1)) return false;
    const PaletteEntry mono[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
    b.setPalette(mono);
    b.setResolution(300, 300);
    Canvas c(b);
    c.box(0, 0, 319, 1);
    c.box(0, 158, 319, 159);
    c.box(0, 0, 1, 159);
    c.box(318, 0, 319, 159);
    c.text(20, 16, "GEM IMG", 5);
    for (int i = 0; i <= 10; ++i) c.line(20, 150 - 8 * i, 20 + 16 * i, 70); // a fan of lines
    c.circle(250, 110, 36);
    c.circle(250, 110, 18);
    for (int y = 70; y < 150; y += 4) c.line(210, y, 214, y); // a dashed ruler
    const cli::Status s = filter_host::saveGem(filter, file.string(), b);
    if (!s.ok()) std::fprintf(stderr, "make_samples: %s\n", s.message.c_str());
    return s.ok();
}

bool writeFile(const fs::path &file, const Bytes &bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_samples OUTPUT_FOLDER [FILTER_MODULE]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    std::string error;
    const auto filter = filter_host::FilterModule::open(argc == 3 ? argv[2] : GEMIMG_MODULE_PATH, error);
    if (!filter) {
        std::fprintf(stderr, "make_samples: %s\n", error.c_str());
        return 1;
    }
    const bool ok = drawing(*filter, dir / "drawing.img") && writeFile(dir / "colours.img", encodeImage(colourChart(false))) &&
                    writeFile(dir / "sunset.img", encodeImage(colourChart(true))) &&
                    writeFile(dir / "greys.img", encodeImage(greyRamp()));
    if (!ok) {
        std::fprintf(stderr, "make_samples: cannot write the samples into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
