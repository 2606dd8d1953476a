/*
 * Draws the pictures the benchmarks run on and turns them into file bytes. Text pages are painted
 * glyph by glyph on a canvas of one byte per pixel and then packed into a Bitmap, while colour
 * pictures keep one index per byte. For a GEM file the rows are split into planes, coded one
 * string at a time into a sink and appended behind the header. Each generator draws from its own
 * seeded random source, so adding, dropping or reordering a draw changes the rest of that picture
 * and any size measured on it.
 */
#include "pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "fixtures/gem_file.h"
#include "img/format.h"
#include "img/writer/byte_sink.h"
#include "img/writer/one_plane_coder.h"

namespace bench {
namespace {

// ---- A made-up typeface ------------------------------------------------------

// Glyph cells are kCell rows tall: ascenders reach row 10, the x-height is
// rows 35..75, the baseline is row 75 and descenders end at row 95. That is
// an 11-point face at 600 dpi.
constexpr int kCell = 100;
constexpr int kAscender = 10;
constexpr int kXHeight = 35;
constexpr int kBaseline = 75;
constexpr int kDescender = 95;
// Given to stroke as its radius, so a stem is 8 pixels wide. The rings use 2 * kStem as thickness
// to match.
constexpr double kStem = 4.0; // half the width of a vertical stroke

// One letter of the face, drawn once and then stamped on the page wherever it occurs.
struct Glyph {
    int width = 0;
    std::vector<uint8_t> ink; // width × kCell, 1 = black
};

// A drawing surface with one byte per pixel; ink must hold width * height of them.
struct Canvas {
    int width;
    int height;
    std::vector<uint8_t> ink;
    void dot(int x, int y) {
        // Points outside are dropped, so strokes and glyphs may hang over the edge. Without the
        // test on x, such a point would land in a neighbouring row.
        if (x >= 0 && y >= 0 && x < width && y < height) ink[static_cast<size_t>(y) * width + x] = 1;
    }
};

// A stroke of round ends from (x0, y0) to (x1, y1), r pixels either side.
void stroke(Canvas &c, double x0, double y0, double x1, double y1, double r) {
    // Inks each pixel whose centre lies within r of the line. A vertical stroke at x = 15 with r =
    // 4 covers columns 11 to 18: the centre of 18 is 3.5 away, that of 19 already 4.5.
    const double dx = x1 - x0, dy = y1 - y0;
    const double len2 = dx * dx + dy * dy;
    const int left = static_cast<int>(std::floor(std::min(x0, x1) - r)), right = static_cast<int>(std::ceil(std::max(x0, x1) + r));
    const int top = static_cast<int>(std::floor(std::min(y0, y1) - r)), bottom = static_cast<int>(std::ceil(std::max(y0, y1) + r));
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            const double px = x + 0.5 - x0, py = y + 0.5 - y0;
            // The position along the line of the point nearest to the pixel, 0 at the start and 1
            // at the end. Clamping it is what rounds the ends, and a line of no length is treated
            // as a single point.
            const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
            const double ex = px - t * dx, ey = py - t * dy;
            if (ex * ex + ey * ey <= r * r) c.dot(x, y);
        }
    }
}

// An elliptic ring inside the box, t pixels thick; only the part where
// `keep` says yes (angle in radians, 0 = right, counter-clockwise).
template <typename Keep>
void ring(Canvas &c, double cx, double cy, double a, double b, double t, Keep keep) {
    // Casting to int cuts towards zero, so the box gets a pixel more on each side.
    for (int y = static_cast<int>(cy - b) - 1; y <= static_cast<int>(cy + b) + 1; ++y) {
        for (int x = static_cast<int>(cx - a) - 1; x <= static_cast<int>(cx + a) + 1; ++x) {
            const double px = x + 0.5 - cx, py = y + 0.5 - cy;
            const double outer = (px * px) / (a * a) + (py * py) / (b * b);
            // The inner ellipse is inset less vertically, which makes the curve thinner at top and
            // bottom than at the sides. a must differ from t and b from 0.75 t, or the test below
            // divides by zero.
            const double ia = a - t, ib = b - t * 0.75;
            const double inner = (px * px) / (ia * ia) + (py * py) / (ib * ib);
            // y grows downwards on the canvas, so it is negated to make angles run
            // counter-clockwise. They lie between -pi and pi.
            if (outer <= 1.0 && inner >= 1.0 && keep(std::atan2(-py, px))) c.dot(x, y);
        }
    }
}

constexpr double kPi = 3.14159265358979323846;

// Draws one of twelve letter forms. Numbers from 12 up repeat the forms, usually at another width,
// so a font of 26 has each form two or three times. One random draw is used per glyph.
Glyph makeGlyph(int shape, std::mt19937 &rng) {
    const int width = 30 + static_cast<int>(rng() % 16) + (shape == 4 ? 24 : 0);
    Canvas c{width, kCell, std::vector<uint8_t>(static_cast<size_t>(width) * kCell)};
    // Centre lines of the left and right stems. With half a stem of 4 they leave 4 pixels of white
    // on either side of the cell.
    const double l = 4 + kStem, r = width - 4 - kStem, mid = width / 2.0;
    // Middle and half height of the small letters: 55 and 20.
    const double xc = (kXHeight + kBaseline) / 2.0, xr = (kBaseline - kXHeight) / 2.0;
    auto all = [](double) { return true; };
    switch (shape % 12) {
    case 0: stroke(c, mid, kAscender, mid, kBaseline, kStem); break; // l
    case 1: // i
        stroke(c, mid, kXHeight, mid, kBaseline, kStem);
        stroke(c, mid, kAscender + 8, mid, kAscender + 10, kStem + 1);
        break;
    case 2: ring(c, mid, xc, width / 2.0 - 3, xr, 2 * kStem, all); break; // o
    case 3: // n
        stroke(c, l, kXHeight, l, kBaseline, kStem);
        // Keeps just the upper part of the ring, an arch that joins the two stems.
        ring(c, mid, xc, mid - 4, xr, 2 * kStem, [](double a) { return a > 0.2 && a < kPi - 0.2; });
        stroke(c, r, xc, r, kBaseline, kStem);
        break;
    case 4: // m
        stroke(c, l, kXHeight, l, kBaseline, kStem);
        stroke(c, mid, xc, mid, kBaseline, kStem);
        stroke(c, r, xc, r, kBaseline, kStem);
        ring(c, (l + mid) / 2, xc, (mid - l) / 2 + kStem, xr, 2 * kStem, [](double a) { return a > 0.2 && a < kPi - 0.2; });
        ring(c, (mid + r) / 2, xc, (r - mid) / 2 + kStem, xr, 2 * kStem, [](double a) { return a > 0.2 && a < kPi - 0.2; });
        break;
    case 5: // b
        stroke(c, l, kAscender, l, kBaseline, kStem);
        ring(c, mid, xc, mid - 4, xr, 2 * kStem, all);
        break;
    case 6: // p
        stroke(c, l, kXHeight, l, kDescender, kStem);
        ring(c, mid, xc, mid - 4, xr, 2 * kStem, all);
        break;
    case 7: // e
        // Leaves out the angles from -0.6 to 0.1, the opening at the right just below the bar.
        ring(c, mid, xc, mid - 3, xr, 2 * kStem, [](double a) { return a > 0.1 || a < -0.6; });
        stroke(c, 6, xc, width - 6, xc, kStem * 0.6);
        break;
    case 8: // v
        stroke(c, 5, kXHeight, mid, kBaseline, kStem * 0.9);
        stroke(c, width - 5, kXHeight, mid, kBaseline, kStem * 0.6);
        break;
    case 9: // t
        stroke(c, mid - 3, kAscender + 15, mid - 3, kBaseline - 4, kStem);
        stroke(c, 5, kXHeight + 2, width - 6, kXHeight + 2, kStem * 0.6);
        break;
    case 10: // x
        stroke(c, 5, kXHeight, width - 5, kBaseline, kStem * 0.9);
        stroke(c, width - 5, kXHeight, 5, kBaseline, kStem * 0.6);
        break;
    default: // a
        // Two rings of two thirds the height share the x-height. The lower, full one is centred at
        // 61.7 with half height 13.3 and so ends on the baseline at 75; the upper one keeps its
        // top half and starts at 35.
        ring(c, mid, xc + xr / 3, mid - 4, xr * 2 / 3, 2 * kStem, all);
        ring(c, mid, xc - xr / 3, mid - 4, xr * 2 / 3, 2 * kStem, [](double a) { return a > 0.0 && a < kPi; });
        stroke(c, r, xc, r, kBaseline, kStem);
        break;
    }
    return {width, std::move(c.ink)};
}

// ---- Pages -----------------------------------------------------------------------

Bitmap pack(uint32_t width, uint32_t height, const std::vector<uint8_t> &ink) {
    // Packs bytes of 0 or 1 into bits, leftmost pixel in the highest bit: pixel 10 becomes 0x20 in
    // byte 1. Padding bits at the end of a row stay 0.
    Bitmap b{width, height, {}};
    b.bits.assign(b.stride() * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (ink[static_cast<size_t>(y) * width + x]) b.bits[y * b.stride() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return b;
}

} // namespace

Bitmap textPage(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    // The font comes from the same random source as the text, so another seed changes the letters
    // and not just the words.
    std::vector<Glyph> font;
    for (int shape = 0; shape < 26; ++shape) font.push_back(makeGlyph(shape, rng));

    Canvas page{static_cast<int>(width), static_cast<int>(height), std::vector<uint8_t>(size_t{width} * height)};
    // One-inch margins, scaled down for narrow test pages.
    const int margin = std::min(590, static_cast<int>(width) / 8);
    const int left = margin, right = static_cast<int>(width) - margin;
    // From one line of text to the next: the cell of 100 rows and 18 of space.
    const int pitch = kCell + 18;
    int y = std::min(600, static_cast<int>(height) / 12);
    while (y + kCell < static_cast<int>(height) - margin) {
        // A paragraph of 4 to 11 lines, cut short if it reaches the bottom margin.
        const int lines = 4 + static_cast<int>(rng() % 8);
        for (int line = 0; line < lines && y + kCell < static_cast<int>(height) - margin; ++line, y += pitch) {
            const bool last = line == lines - 1;
            // The last line of a paragraph stops somewhere between 30 and 89 per cent of the full
            // width.
            const int end = last ? left + static_cast<int>((right - left) * (0.3 + static_cast<int>(rng() % 60) / 100.0)) : right;
            int x = left + (line == 0 ? 120 : 0);
            // Adds words until one does not fit. That word is dropped, not carried over, and since
            // each word has some width the loop ends.
            for (;;) {
                const int letters = 1 + static_cast<int>(rng() % 9);
                int wordWidth = 0;
                std::vector<int> word;
                // The word is chosen and measured before any of it is drawn, so it is never split
                // at the margin. One letter in three is taken from shapes 0, 5, 10 and 15, the
                // rest from all 26.
                for (int i = 0; i < letters; ++i) {
                    // Vowel-like shapes come up more often, as in prose.
                    const int g = rng() % 3 == 0 ? static_cast<int>(rng() % 4) * 5 % 26 : static_cast<int>(rng() % 26);
                    word.push_back(g);
                    wordWidth += font[g].width + 3;
                }
                if (x + wordWidth > end) break;
                for (int g : word) {
                    const Glyph &glyph = font[g];
                    const int dy = static_cast<int>(rng() % 3) - 1; // a scan is never quite straight
                    for (int gy = 0; gy < kCell; ++gy)
                        for (int gx = 0; gx < glyph.width; ++gx)
                            if (glyph.ink[static_cast<size_t>(gy) * glyph.width + gx]) page.dot(x + gx, y + gy + dy);
                    x += glyph.width + 3;
                }
                x += 26;
            }
        }
        y += pitch / 2;
    }

    // Ragged stroke edges: pixels on a border between ink and paper flip now
    // and then. Then specks of dust all over the page.
    std::vector<uint8_t> edged = page.ink;
    // The outermost pixels are left out, so the four neighbours exist. Adding 1 to py instead of
    // subtracting it from height avoids a wrap at height 0.
    for (uint32_t py = 1; py + 1 < height; ++py) {
        for (uint32_t px = 1; px + 1 < width; ++px) {
            const size_t i = static_cast<size_t>(py) * width + px;
            const uint8_t v = page.ink[i];
            // Compares against the untouched page and writes to the copy, so a flipped pixel does
            // not create new borders as the scan goes on. A random number is drawn for border
            // pixels only; one in eight flips.
            if ((page.ink[i - 1] != v || page.ink[i + 1] != v || page.ink[i - width] != v || page.ink[i + width] != v) &&
                rng() % 8 == 0)
                edged[i] = v ^ 1;
        }
    }
    page.ink.swap(edged);
    const uint32_t specks = width / 16 + height / 16;
    for (uint32_t i = 0; i < specks; ++i) {
        const int sx = static_cast<int>(rng() % width), sy = static_cast<int>(rng() % height);
        // Specks are squares of 1 to 3 pixels a side, and d walks through them row by row: at size
        // 2, d = 3 is the lower right pixel.
        const int size = 1 + static_cast<int>(rng() % 3);
        for (int d = 0; d < size * size; ++d) page.dot(sx + d % size, sy + d / size);
    }
    return pack(width, height, page.ink);
}

Bitmap noisePage(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Bitmap b{width, height, {}};
    b.bits.resize(b.stride() * height);
    // One draw fills eight pixels. Padding bits behind the last pixel of a row are random too,
    // unlike those pack leaves at 0.
    for (auto &v : b.bits) v = static_cast<uint8_t>(rng());
    return b;
}

Picture drawing16(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{width, height, 4, Bytes(size_t{width} * height, 0)};
    // 120 shapes are laid over one another on a ground of colour 0, so later ones cover earlier
    // ones. Colours stay below 16, as the packing into 4 planes needs.
    for (int shape = 0; shape < 120; ++shape) {
        const auto colour = static_cast<uint8_t>(rng() % 16);
        const int cx = static_cast<int>(rng() % width), cy = static_cast<int>(rng() % height);
        const int rx = 10 + static_cast<int>(rng() % 150), ry = 10 + static_cast<int>(rng() % 150);
        const bool round = rng() & 1;
        // The box is cut to the picture, since a centre near the edge puts part of the shape
        // outside.
        for (int y = std::max(0, cy - ry); y < std::min<int>(height, cy + ry); ++y) {
            for (int x = std::max(0, cx - rx); x < std::min<int>(width, cx + rx); ++x) {
                const double u = double(x - cx) / rx, v = double(y - cy) / ry;
                if (!round || u * u + v * v <= 1.0) p.pixels[static_cast<size_t>(y) * width + x] = colour;
            }
        }
    }
    return p;
}

Picture photo256(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{width, height, 8, Bytes(size_t{width} * height)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The waves and the grain keep the value between 15 and 241, so the clamp below is not
            // reached.
            const double v = 128 + 70 * std::sin(x / 97.0) * std::cos(y / 71.0) + 40 * std::sin((x + 2.0 * y) / 153.0) +
                             static_cast<int>(rng() % 7) - 3;
            p.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return p;
}

Bytes photoRgb(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The three channels are mixed from the same waves, so they change together as they do
            // in a real photograph.
            const double a = std::sin(x / 97.0) * std::cos(y / 71.0), b = std::sin((x + 2.0 * y) / 153.0);
            // Computed in double, so that 2x - y can fall below zero without wrapping.
            const double c = std::cos((2.0 * x - y) / 211.0);
            const double rgb[3] = {128 + 80 * a + 30 * c, 120 + 60 * b - 40 * a, 110 + 70 * c + 20 * b};
            for (double v : rgb)
                out.push_back(static_cast<uint8_t>(std::clamp(v + static_cast<int>(rng() % 9) - 4, 0.0, 255.0)));
        }
    }
    return out;
}

// A text header with the size and the top value 255, then three bytes per pixel without padding.
Bytes photoPpm(uint32_t width, uint32_t height, uint32_t seed) {
    const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes out(head.begin(), head.end());
    const Bytes rgb = photoRgb(width, height, seed);
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

// The text page of the same size and seed, with its black pixels coloured. planes must be 1 to 8,
// as an index has to fit a byte.
Picture colourTextPage(uint32_t width, uint32_t height, uint32_t planes, uint32_t seed) {
    const Bitmap text = textPage(width, height, seed);
    Picture p{width, height, planes, Bytes(size_t{width} * height, 0)};
    // Index 0 is the paper, which leaves 15 inks at 4 planes. Row 1500 gets ink 1 + (3 * 7) % 15 =
    // 7, and the result is never 0.
    const uint32_t inks = (1u << planes) - 1;
    for (uint32_t y = 0; y < height; ++y) {
        // A new ink every few lines of text, as headings and quotes have.
        const auto ink = static_cast<uint8_t>(1 + (y / 500 * 7) % inks);
        for (uint32_t x = 0; x < width; ++x)
            if ((text.row(y)[x / 8] >> (7 - x % 8)) & 1) p.pixels[size_t{y} * width + x] = ink;
    }
    return p;
}

// Reduces a photograph to an index made of red, green and blue levels by ordered dithering. Any
// depth other than 8 is handled as 4 planes, with two bits for green.
Picture ditheredPhoto(uint32_t width, uint32_t height, uint32_t planes, uint32_t seed) {
    // Bits of red, green and blue in the index.
    const uint32_t bits[3] = {planes == 8 ? 3u : 1u, planes == 8 ? 3u : 2u, planes == 8 ? 2u : 1u};
    static constexpr uint8_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const Bytes rgb = photoRgb(width, height, seed);
    Picture p{width, height, planes, Bytes(size_t{width} * height)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t i = size_t{y} * width + x;
            // Runs from 1/32 to 31/32 within each 4 by 4 block, so a full level plus the threshold
            // still rounds down to the top level.
            const double threshold = (kBayer[y % 4][x % 4] + 0.5) / 16.0;
            uint32_t index = 0;
            for (int c = 0; c < 3; ++c) {
                const uint32_t top = (1u << bits[c]) - 1;
                // With 3 bits a red of 100 is level 2.75. Where the threshold is 0.03 it becomes
                // 2, where it is 0.28 it becomes 3, so the block as a whole comes close to the
                // true shade.
                const double level = rgb[3 * i + c] / 255.0 * top;
                const auto q = std::min<uint32_t>(top, static_cast<uint32_t>(level + threshold));
                // Red ends up in the highest bits. At 8 planes, levels 2, 5 and 1 give 2, then 21,
                // then 85.
                index = index << bits[c] | q;
            }
            p.pixels[i] = static_cast<uint8_t>(index);
        }
    }
    return p;
}

Picture colourNoise(uint32_t width, uint32_t height, uint32_t planes, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{width, height, planes, Bytes(size_t{width} * height)};
    for (auto &v : p.pixels) v = static_cast<uint8_t>(rng() & ((1u << planes) - 1));
    return p;
}

// Splits the pixels into bit planes. A row's planes follow one another, lowest bit first, each
// padded to planeBytes. A pixel of value 5 at x = 9 sets bit 0x40 in byte 1 of planes 0 and 2.
Bytes planeLines(const Picture &p) {
    const size_t stride = gemimg::planeBytes(p.width);
    Bytes lines(stride * p.planes * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t *line = lines.data() + y * stride * p.planes;
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t v = p.pixels[static_cast<size_t>(y) * p.width + x];
            for (uint32_t plane = 0; plane < p.planes; ++plane)
                if ((v >> plane) & 1) line[plane * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return lines;
}

namespace {

// The sink's output callback. It copies the data because the buffer belongs to encodeAll and is
// gone when that returns.
bool append(void *context, const uint8_t *data, int32_t count) {
    auto *out = static_cast<Bytes *>(context);
    out->insert(out->end(), data, data + count);
    return true;
}

// Eight 16-bit words with the same pixel size across and down. A width or height above 65535 would
// lose its high bits here, so callers have to stay below that.
Bytes gemHeader(uint32_t planes, uint32_t microns, uint32_t width, uint32_t height) {
    const auto word = [](uint32_t v) { return static_cast<uint16_t>(v); };
    return gemimg_fixtures::header({1, 8, word(planes), 1, word(microns), word(microns), word(width), word(height)});
}

// Encodes count strings of `bytes` bytes each, one after another.
void encodeAll(Bytes &out, const uint8_t *data, size_t bytes, size_t count) {
    Bytes buffer(32768);
    gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), static_cast<int32_t>(buffer.size()), append, &out);
    for (size_t i = 0; i < count; ++i) gemimg::encodeRow(data + i * bytes, bytes, false, sink);
    // Hands over what is still in the buffer; without it the end of the file would be missing.
    gemimg::flushSink(sink);
}

} // namespace

Bytes gemFile(const Bitmap &b) {
    // saveBench compares saved files with this one byte for byte, so the 600 dpi here and the
    // resolution it sets belong together.
    Bytes out = gemHeader(1, gemimg::dpiToMicrons(600), b.width, b.height);
    encodeAll(out, b.bits.data(), b.stride(), b.height);
    return out;
}

Bytes gemFile(const Picture &p) {
    Bytes out = gemHeader(p.planes, gemimg::dpiToMicrons(100), p.width, p.height);
    const Bytes lines = planeLines(p);
    // Each plane is its own run of records, as GEM programs write them.
    encodeAll(out, lines.data(), gemimg::planeBytes(p.width), size_t{p.planes} * p.height);
    return out;
}

// The bits go out unchanged, because a binary PBM also has 1 for black, the leftmost pixel in the
// highest bit and rows padded to whole bytes.
Bytes pbmFile(const Bitmap &b) {
    const std::string head = "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), b.bits.begin(), b.bits.end());
    return out;
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that it runs even after a short write. Its result counts too, since
    // buffered data may fail to reach the file only then.
    return std::fclose(f) == 0 && ok;
}

} // namespace bench
