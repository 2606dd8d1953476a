// gemimg_encode_image, as a program linked with -lgemimg uses it: the files it
// writes read back exactly through our decoder, ffmpeg and (one plane)
// gemtopnm, at every depth, width and kind of content; the headers and the
// palette scale; line repeats; the errors.

#include "gemimg/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/oracles.h"
#include "support/samples.h"

namespace fs = std::filesystem;
using testing_support::Bytes;

namespace {

// The write callback's user data and the record the tests judge by. The accepted pieces joined in
// `bytes` make up the file, `pieces` keeps the length of each, and `calls` counts refused writes
// as well, so comparing `calls` with `failOnCall` shows whether the encoder wrote again after a
// failure.
struct Output {
    Bytes bytes;
    std::vector<size_t> pieces;
    int failOnCall = -1; // this call (1 = the first) and every later one fail
    int calls = 0;
};

int collect(void *user, const void *data, size_t length) {
    auto &out = *static_cast<Output *>(user);
    ++out.calls;
    // The call is counted before it can fail, so with failOnCall = 2 the count stands at 2 after
    // the refusal while `bytes` holds the first piece alone. The default of -1 never fails. The 7
    // is just a non-zero value; the tests expect GEMIMG_EIO from the encoder, not this number
    // passed through.
    if (out.failOnCall >= 1 && out.calls >= out.failOnCall) return 7;
    const auto *b = static_cast<const uint8_t *>(data);
    out.bytes.insert(out.bytes.end(), b, b + length);
    out.pieces.push_back(length);
    return 0;
}

// Outcome of one encoding. `file` is meaningful when `result` is GEMIMG_OK; after an error it can
// be empty or hold the pieces written before the failure.
struct Encoded {
    int result = 0;
    Bytes file;
};

// Runs the whole-image encoder into memory. Null `options` are passed on as they are, so this also
// covers the call with no options given. The bytes are taken over whatever the result, so callers
// check `result` first.
Encoded encode(const gemimg_image &image, const gemimg_encode_options *options = nullptr) {
    Output out;
    Encoded e;
    e.result = gemimg_encode_image(&image, options, collect, &out);
    e.file = std::move(out.bytes);
    return e;
}

// An image with the storage its rows point into.
struct Picture {
    // `rows` points into the heap block of `storage`. Moving a Picture keeps that block and so the
    // pointer; copying one would leave the copy's `rows` pointing into the source's storage. Pass
    // pictures by reference or move them, and do not resize `storage` once `rows` is set.
    gemimg_image image{};
    Bytes storage;
};

// Bytes the pixels of one row take, without padding to a stride. Index rows are rounded up to a
// whole byte: 7 pixels of 4 bits are 28 bits, (28 + 7) / 8 = 4 bytes.
size_t rowBytesOf(uint32_t bits, uint32_t width) {
    return bits == 24 ? size_t{3} * width : (size_t{width} * bits + 7) / 8;
}

// Sets pixel x of a packed index row.
void setIndex(uint8_t *row, uint32_t bits, uint32_t x, uint32_t v) {
    // The leftmost pixel sits in the highest bits. For 2 bits and x = 5, bit = 10, so byte 1 with
    // shift 8 - 2 - 2 = 4 and mask 0x30. This holds for 1, 2, 4 and 8 bits, where an index never
    // straddles two bytes. `v` is not masked, so it must be below 1 << bits or it spills into its
    // neighbours.
    const size_t bit = size_t{x} * bits;
    const auto shift = static_cast<uint32_t>(8 - bits - bit % 8);
    const auto mask = static_cast<uint8_t>(((1u << bits) - 1) << shift);
    row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~mask) | (v << shift));
}

// The inverse of setIndex, with the same bit order. It also reads the rows gemtopnm returns, which
// pack eight pixels to a byte in the same way.
uint32_t indexAt(const uint8_t *row, uint32_t bits, uint32_t x) {
    const size_t bit = size_t{x} * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// Flat and stripes give the same values on every row, so they exercise line repeats as well as
// runs and patterns within a line. Noise gives each row its own values, and repeatedLines mixes
// noise with short runs of equal rows.
enum class Content { flat, stripes, noise, repeatedLines };
const char *nameOf(Content c) {
    switch (c) {
    case Content::flat: return "flat";
    case Content::stripes: return "stripes";
    case Content::noise: return "noise";
    case Content::repeatedLines: return "repeated lines";
    }
    return "";
}

// A picture of the given depth and content. Rows lie `stride` apart with
// junk between them, and the bits past the width in a row's last byte are
// junk too: the encoder must not look at either. `plain` asks for a 1-bit
// image without a palette. Palettes of 4 and 8 bits leave their last entries
// unset, which show black.
Picture makePicture(uint32_t bits, uint32_t width, uint32_t height, Content content, bool plain, std::mt19937 &rng) {
    // The order and number of draws from `rng` are part of this function's contract: palette,
    // storage, three seeds, then one seed per row for contents other than repeatedLines. The
    // pinned hashes further down depend on it, so an added or moved draw changes those pictures
    // even if the encoder is untouched.
    Picture p;
    gemimg_image &im = p.image;
    im.width = width;
    im.height = height;
    im.bits_per_pixel = bits;
    im.x_dpi = 300;
    im.y_dpi = 300;
    if (bits <= 8 && !plain) {
        // At 4 bits this gives 13 entries and at 8 bits 253, so noise can hold indexes 13 to 15 or
        // 253 to 255 that have no entry. At 1 and 2 bits the palette is full, with 2 and 4
        // entries.
        im.palette_size = bits >= 4 ? (1u << bits) - 3 : 1u << bits;
        for (uint32_t i = 0; i < im.palette_size; ++i)
            for (int c = 0; c < 3; ++c) im.palette[i][c] = static_cast<uint8_t>(rng());
    }
    const size_t rowBytes = rowBytesOf(bits, width);
    // Five bytes of gap after each row make an encoder that assumes packed rows read junk from the
    // second row on.
    im.stride = rowBytes + 5;
    p.storage.resize(im.stride * height);
    // The junk has to go in before the pixels. setIndex replaces just the bits of its own pixel,
    // so the bits past the width keep these random values.
    for (uint8_t &b : p.storage) b = static_cast<uint8_t>(rng());
    const uint32_t levels = bits == 24 ? 256 : 1u << bits;
    std::vector<uint32_t> seeds = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *row = p.storage.data() + y * im.stride;
        // For repeatedLines the row's generator restarts from one of three seeds, changing every 5
        // rows: rows 0 to 4 use seed 0, 5 to 9 seed 1, 10 to 14 seed 2, and 15 to 19 seed 0 again.
        // Rows with the same seed come out equal. Other contents draw a fresh seed per row, even
        // where the values do not use it.
        std::mt19937 lineRng(content == Content::repeatedLines ? seeds[(y / 5) % 3] : static_cast<uint32_t>(rng()));
        for (uint32_t x = 0; x < width; ++x) {
            // A value for each of the three channels (or one index).
            for (uint32_t c = 0; c < (bits == 24 ? 3u : 1u); ++c) {
                uint32_t v = 0;
                switch (content) {
                // One value for the whole picture. True colour gets 85, 170 and 255 in its three
                // channels; an index picture has c = 0 alone and gets (levels - 1) / 3, which is 0
                // at 1 bit, 1 at 2 bits, 5 at 4 bits and 85 at 8 bits.
                case Content::flat: v = (levels - 1) * (c + 1) / 3; break;
                // Stripes three pixels wide. At 1 bit the index alternates 0, 1, 0, giving a
                // period of 6 pixels that does not line up with bytes; at 4 bits it goes 0, 5, 10,
                // 15, 4. In true colour the channels step by 5, 6 and 7 from different starts, so
                // they differ from one another.
                case Content::stripes: v = ((x / 3) * (c + 5) + c) % levels; break;
                case Content::noise:
                case Content::repeatedLines: v = static_cast<uint32_t>(lineRng()) % levels; break;
                }
                if (bits == 24) row[3 * x + c] = static_cast<uint8_t>(v);
                else setIndex(row, bits, x, v);
            }
        }
    }
    im.rows = p.storage.data();
    return p;
}

// What the picture shows, RGB rows top first.
Bytes expectedRgb(const gemimg_image &im) {
    Bytes rgb;
    rgb.reserve(size_t{im.width} * im.height * 3);
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t *row = static_cast<const uint8_t *>(im.rows) + y * im.stride;
        for (uint32_t x = 0; x < im.width; ++x) {
            if (im.bits_per_pixel == 24) {
                rgb.insert(rgb.end(), row + 3 * x, row + 3 * x + 3);
                continue;
            }
            const uint32_t i = indexAt(row, im.bits_per_pixel, x);
            // A 1-bit image counts as plain when it has no palette; with a palette of two entries
            // its bits are looked up like any other index.
            if (im.bits_per_pixel == 1 && im.palette_size == 0) {
                rgb.insert(rgb.end(), 3, i != 0 ? 0x00 : 0xFF); // a set bit is black
            } else if (i < im.palette_size) {
                rgb.insert(rgb.end(), im.palette[i], im.palette[i] + 3);
            } else {
                // An index with no entry shows black. With 13 entries at 4 bits, index 14 ends up
                // here.
                rgb.insert(rgb.end(), 3, 0x00);
            }
        }
    }
    return rgb;
}

// Result of reading a file back. `info` and `pixels` are meaningful when `result` is GEMIMG_OK; if
// the header is refused, `pixels` stays empty.
struct Decoded {
    int result = 0;
    gemimg_info info{};
    Bytes pixels;
};

// Reads the header first, then asks for the size of the output in `fmt`, then decodes into a
// buffer of just that size. The function has a single exit, so the context is freed whether or not
// a step failed.
Decoded decode(const Bytes &file, int fmt = GEMIMG_FMT_RGB8) {
    Decoded d;
    gemimg_ctx *c = gemimg_ctx_new();
    gemimg_set_buffer(c, file.data(), file.size());
    d.result = gemimg_get_info(c, &d.info);
    if (d.result == GEMIMG_OK) {
        size_t size = 0;
        gemimg_decoded_size(c, fmt, &size);
        d.pixels.assign(size, 0);
        d.result = gemimg_decode_image(c, d.pixels.data(), size, fmt);
    }
    gemimg_ctx_free(c);
    return d;
}

// Header words are big-endian. `at` is a byte offset, not a word number: bytes 0x03 0x0B at offset
// 2 read as 779. The caller makes sure that at + 1 lies within the file.
uint16_t wordAt(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// ---- Every depth, width and content reads back exactly ---------------------------

struct Depth {
    // `name` becomes the last part of the test's name, which GoogleTest allows to hold letters,
    // digits and underscores only, and it must be unique in the suite.
    const char *name;
    uint32_t bits;
    bool plain;
};

class Depths : public testing::TestWithParam<Depth> {};

TEST_P(Depths, ReadBackExactlyThroughEveryReader) {
    // A missing tool fails the test instead of skipping it, so a machine without the outside
    // readers cannot report success.
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    ASSERT_TRUE(testing_support::haveCommand("gemtopnm")) << "gemtopnm is needed (netpbm)";
    const Depth depth = GetParam();
    testing_support::ScratchDir dir;
    // A fixed seed for each depth makes a failure repeat on the next run. The plain flag separates
    // the two one-plane cases, 32 and 31, so they get different pictures.
    std::mt19937 rng(depth.bits * 31 + depth.plain);
    // Widths on both sides of 8 and 16 pixels hit the points where a line of one plane grows by a
    // byte: 8 pixels take one byte, 9 take two, 17 take three. 1000 gives runs and patterns room
    // to grow long.
    for (const uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 1000u}) {
        for (const Content content : {Content::flat, Content::stripes, Content::noise, Content::repeatedLines}) {
            SCOPED_TRACE(std::to_string(width) + " wide, " + nameOf(content));
            // Twelve rows are enough for repeatedLines to form runs of 5, 5 and 2 equal rows, so
            // repeats begin, end and reach the last row.
            const uint32_t height = 12;
            const Picture p = makePicture(depth.bits, width, height, content, depth.plain, rng);
            const Encoded e = encode(p.image);
            ASSERT_EQ(e.result, GEMIMG_OK);
            const Bytes want = expectedRgb(p.image);

            const Decoded ours = decode(e.file);
            ASSERT_EQ(ours.result, GEMIMG_OK);
            EXPECT_EQ(ours.info.planes, depth.bits);
            // The kind follows from the palette, not from the depth: one plane appears as both
            // kinds, and without a palette the file carries the short plain header.
            EXPECT_EQ(ours.info.kind, depth.plain ? GEMIMG_KIND_PLAIN : GEMIMG_KIND_XIMG);
            EXPECT_EQ(ours.pixels, want) << "our decoder";
            // Each round overwrites the same file name, so the outside readers must be run before
            // the next picture is written.
            const fs::path file = dir.write("e.img", e.file);
            Bytes theirs;
            ASSERT_TRUE(testing_support::ffmpegRgb(file, static_cast<int>(width), static_cast<int>(height), theirs));
            EXPECT_EQ(theirs, want) << "ffmpeg";
            if (depth.bits == 1) {
                // gemtopnm shows the bits, a set one black, palette or not.
                testing_support::Pbm pbm;
                ASSERT_TRUE(testing_support::gemtopnmPbm(file, pbm));
                ASSERT_EQ(pbm.width, static_cast<int>(width));
                ASSERT_EQ(pbm.height, static_cast<int>(height));
                // gemtopnm's rows are packed, while the source rows lie a stride apart and carry
                // junk past the width. The two sides therefore step by different amounts and are
                // compared pixel by pixel; comparing whole bytes would fail on the junk.
                const size_t rowBytes = (width + 7) / 8;
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x)
                        ASSERT_EQ(indexAt(pbm.rows.data() + y * rowBytes, 1, x),
                                  indexAt(static_cast<const uint8_t *>(p.image.rows) + y * p.image.stride, 1, x))
                            << "gemtopnm, pixel " << x << ", row " << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encode, Depths,
                         testing::Values(Depth{"OnePlanePlain", 1, true}, Depth{"OnePlaneXimg", 1, false},
                                         Depth{"TwoPlanes", 2, false}, Depth{"FourPlanes", 4, false},
                                         Depth{"EightPlanes", 8, false}, Depth{"TrueColour", 24, false}),
                         [](const testing::TestParamInfo<Depth> &i) { return std::string(i.param.name); });

// ---- Headers and the palette scale ------------------------------------------------

TEST(Encode, HeadersOfEveryDepth) {
    // The word counts are 8 for the plain header, plus 3 for the XIMG mark and colour model, plus
    // 3 for each possible index. Four bits give 8 + 3 + 3 * 16 = 59 and eight bits 8 + 3 + 3 * 256
    // = 779. True colour has no entries, so it stops at 11.
    const struct {
        uint32_t bits;
        bool plain;
        uint16_t words, patternLength;
    } cases[] = {{1, true, 8, 1}, {1, false, 17, 1}, {2, false, 23, 1}, {4, false, 59, 1}, {8, false, 779, 1},
                 {24, false, 11, 3}};
    std::mt19937 rng(3);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.plain ? " plain" : ""));
        Picture p = makePicture(c.bits, 20, 3, Content::flat, c.plain, rng);
        p.image.x_dpi = 300;
        // Leaving one direction at zero shows that each resolution is handled by itself: the
        // vertical one falls back while the horizontal one keeps its 300 dpi.
        p.image.y_dpi = 0;
        const Encoded e = encode(p.image);
        ASSERT_EQ(e.result, GEMIMG_OK);
        // Guards the reads below: wordAt does not check its offset, and a short file would
        // otherwise be read past its end.
        ASSERT_GE(e.file.size(), size_t{2} * c.words);
        EXPECT_EQ(wordAt(e.file, 0), 1) << "version";
        EXPECT_EQ(wordAt(e.file, 2), c.words);
        EXPECT_EQ(wordAt(e.file, 4), c.bits) << "planes";
        EXPECT_EQ(wordAt(e.file, 6), c.patternLength);
        // The header gives the pixel size in microns, rounded to the nearest: 25400 / 300 = 84.67,
        // so 85. The fallback in the next check is 25400 / 150 = 169.33, so 169.
        EXPECT_EQ(wordAt(e.file, 8), 85) << "300 dpi";
        EXPECT_EQ(wordAt(e.file, 10), 169) << "no resolution: 150 dpi";
        EXPECT_EQ(wordAt(e.file, 12), 20);
        EXPECT_EQ(wordAt(e.file, 14), 3);
        // The plain header ends at byte 16, so the offsets below would already be line data.
        if (c.plain) continue;
        EXPECT_EQ(std::string(e.file.begin() + 16, e.file.begin() + 20), "XIMG");
        EXPECT_EQ(wordAt(e.file, 20), 0) << "colour model RGB";
        // Runs over every index the depth can hold, not just the entries the caller gave, because
        // the header has room for them all: at 4 bits, entries 13 to 15 must be there and be zero.
        // The test on the depth comes first and keeps true colour out of the loop.
        for (uint32_t i = 0; c.bits <= 8 && i < (1u << c.bits); ++i)
            for (int k = 0; k < 3; ++k) {
                // Adding 127 before dividing by 255 rounds to the nearest step. 128 becomes
                // (128000 + 127) / 255 = 502, and 255 becomes exactly 1000.
                const uint32_t want = i < p.image.palette_size ? (p.image.palette[i][k] * 1000u + 127u) / 255u : 0u;
                // The palette starts at byte 22, after 11 words, with three words an entry. The
                // second channel of entry 1 is at 22 + 6 + 2 = 30.
                EXPECT_EQ(wordAt(e.file, 22 + 6 * i + 2 * k), want) << "entry " << i;
            }
    }
}

// Every byte value goes onto the 0..1000 scale and comes back through our
// decoder and through ffmpeg.
TEST(Encode, PaletteLevelsComeBackForAll256Values) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    Picture p;
    gemimg_image &im = p.image;
    im.width = 256;
    im.height = 1;
    im.bits_per_pixel = 8;
    im.palette_size = 256;
    p.storage.resize(256);
    for (uint32_t i = 0; i < 256; ++i) {
        p.storage[i] = static_cast<uint8_t>(i);
        im.palette[i][0] = static_cast<uint8_t>(i);
        im.palette[i][1] = static_cast<uint8_t>(255 - i);
        // The cast keeps i * 7 modulo 256. As 7 is odd, this channel too takes each of the 256
        // values once, in another order than the other two, so a mixed-up channel shows.
        im.palette[i][2] = static_cast<uint8_t>(i * 7);
    }
    im.rows = p.storage.data();
    im.stride = 256;
    const Encoded e = encode(im);
    ASSERT_EQ(e.result, GEMIMG_OK);
    // The first channel of entry i is i itself, so checking it alone covers each input of the
    // scale.
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(wordAt(e.file, 22 + 6 * i), (i * 1000 + 127) / 255) << i;

    const Decoded ours = decode(e.file);
    ASSERT_EQ(ours.result, GEMIMG_OK);
    ASSERT_EQ(ours.info.palette_size, 256u);
    // Neighbouring byte values lie about 3.92 steps apart on the 0..1000 scale and rounding moves
    // a value by at most half a step. No two of them meet, which is why exact equality can be
    // asked for after the way back.
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ours.info.palette[i][k], im.palette[i][k]) << i;
    const Bytes want = expectedRgb(im);
    EXPECT_EQ(ours.pixels, want);
    testing_support::ScratchDir dir;
    Bytes theirs;
    ASSERT_TRUE(testing_support::ffmpegRgb(dir.write("p.img", e.file), 256, 1, theirs));
    EXPECT_EQ(theirs, want) << "ffmpeg";
}

// ---- Line repeats -----------------------------------------------------------------

TEST(Encode, LineRepeatsUnlessTurnedOff) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    std::mt19937 rng(5);
    // 300 equal noise rows, then one other.
    Picture p = makePicture(4, 50, 301, Content::noise, false, rng);
    // Copies row 0 over rows 1 to 299, gap bytes included. Row 300 keeps its own noise and ends
    // the run.
    for (uint32_t y = 1; y < 300; ++y)
        std::memcpy(p.storage.data() + y * p.image.stride, p.storage.data(), p.image.stride);
    const Encoded with = encode(p.image);
    gemimg_encode_options off{};
    off.flags = GEMIMG_ENCODE_NO_LINE_REPEATS;
    const Encoded without = encode(p.image, &off);
    ASSERT_EQ(with.result, GEMIMG_OK);
    ASSERT_EQ(without.result, GEMIMG_OK);
    // The line data starts after the header of 59 words, the size for 4 bits with a palette.
    const size_t data = 2 * 59;
    // A line repeat is written as 00 00 FF and a count of one byte. 300 equal rows are more than
    // that byte can hold, so the first repeat takes the full 255 and a second takes the other 45.
    EXPECT_EQ(Bytes(with.file.begin() + data, with.file.begin() + data + 4), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    // With repeats turned off the data must open with the first line itself. A leading 00 00 would
    // mark a repeat, whatever its count.
    EXPECT_NE(Bytes(without.file.begin() + data, without.file.begin() + data + 2), (Bytes{0x00, 0x00}));
    // The header is taken off both sizes, since it is the same in both and would hide the gain.
    // The line counts alone give a ratio of about 100; the limit of 90 leaves room for the bytes
    // of the two repeat codes.
    EXPECT_GT(without.file.size() - data, 90 * (with.file.size() - data)) << "301 lines against 3";
    const Bytes want = expectedRgb(p.image);
    testing_support::ScratchDir dir;
    for (const Encoded *e : {&with, &without}) {
        // Turning repeats off may change the size of the file but not the picture, so both files
        // are held to the same pixels.
        EXPECT_EQ(decode(e->file).pixels, want);
        Bytes theirs;
        ASSERT_TRUE(testing_support::ffmpegRgb(dir.write("r.img", e->file), 50, 301, theirs));
        EXPECT_EQ(theirs, want) << "ffmpeg";
    }
}

// ---- Errors -----------------------------------------------------------------------

TEST(Encode, RefusesWhatItCannotWriteAndWritesNothing) {
    std::mt19937 rng(9);
    // The starting point for each case is an image that would be accepted: 10 pixels of 4 bits, so
    // 5 bytes a row in a stride of 10, with 13 palette entries. Each case then spoils one thing,
    // so the error can be put down to that alone.
    const Picture good = makePicture(4, 10, 2, Content::noise, false, rng);
    const struct {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. They change
        // copies of the image and options, so the cases cannot affect one another.
        void (*spoil)(gemimg_image &, gemimg_encode_options &);
        int result;
    } cases[] = {
        {"depth 3", [](gemimg_image &im, gemimg_encode_options &) { im.bits_per_pixel = 3; }, GEMIMG_EARG},
        {"depth 16", [](gemimg_image &im, gemimg_encode_options &) { im.bits_per_pixel = 16; }, GEMIMG_EARG},
        {"depth 0", [](gemimg_image &im, gemimg_encode_options &) { im.bits_per_pixel = 0; }, GEMIMG_EARG},
        {"17 entries for 4 bits", [](gemimg_image &im, gemimg_encode_options &) { im.palette_size = 17; }, GEMIMG_EARG},
        {"a palette for true colour",
         [](gemimg_image &im, gemimg_encode_options &) {
             im.bits_per_pixel = 24;
             // True colour needs 3 * 10 = 30 bytes a row. Raising the stride to that leaves the 13
             // palette entries as the one thing to refuse.
             im.stride = 30;
         },
         GEMIMG_EARG},
        {"no rows", [](gemimg_image &im, gemimg_encode_options &) { im.rows = nullptr; }, GEMIMG_EARG},
        {"stride short of a row", [](gemimg_image &im, gemimg_encode_options &) { im.stride = 4; }, GEMIMG_EARG},
        {"rows past the address space",
         [](gemimg_image &im, gemimg_encode_options &) {
             // Three rows are needed for the overflow. The third starts at 2 * (SIZE_MAX / 2 + 1),
             // which wraps to 0, while the second row's offset still fits in a size_t. The storage
             // is nowhere near that large, so the refusal has to come before a row is read.
             im.height = 3;
             im.stride = SIZE_MAX / 2 + 1;
         },
         GEMIMG_EARG},
        {"unknown flag", [](gemimg_image &, gemimg_encode_options &o) { o.flags = 2; }, GEMIMG_EARG},
        {"reserved word", [](gemimg_image &, gemimg_encode_options &o) { o.reserved[13] = 1; }, GEMIMG_EARG},
        {"too wide", [](gemimg_image &im, gemimg_encode_options &) { im.width = 65536; }, GEMIMG_ELIMITS},
        {"too tall", [](gemimg_image &im, gemimg_encode_options &) { im.height = 65536; }, GEMIMG_ELIMITS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gemimg_image im = good.image;
        gemimg_encode_options options{};
        c.spoil(im, options);
        Output out;
        EXPECT_EQ(gemimg_encode_image(&im, &options, collect, &out), c.result);
        // The checks must be finished before the header goes out; a caller whose image is refused
        // is not left with the start of a file.
        EXPECT_EQ(out.calls, 0);
    }
    Output out;
    EXPECT_EQ(gemimg_encode_image(nullptr, nullptr, collect, &out), GEMIMG_EARG);
    // A missing callback is an argument error even though the image is good and a user pointer is
    // given.
    EXPECT_EQ(gemimg_encode_image(&good.image, nullptr, nullptr, &out), GEMIMG_EARG);
    EXPECT_EQ(out.calls, 0);
}

TEST(Encode, EmptyImagesAreTheirHeader) {
    // Zero width, zero height and both at once. The image has neither rows nor a stride, so this
    // also shows that a null `rows` is accepted when there are no pixels to read.
    for (const auto &[w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0u, 0u}}) {
        for (const uint32_t bits : {1u, 8u, 24u}) {
            gemimg_image im{};
            im.width = w;
            im.height = h;
            im.bits_per_pixel = bits;
            const Encoded e = encode(im);
            ASSERT_EQ(e.result, GEMIMG_OK) << bits;
            // The expected size comes from the header's own length word, so one check serves each
            // depth: the file ends where the header says the line data would begin.
            EXPECT_EQ(e.file.size(), size_t{2} * wordAt(e.file, 2)) << bits;
            const Decoded d = decode(e.file);
            EXPECT_EQ(d.result, GEMIMG_OK);
            EXPECT_EQ(d.info.width, w);
            EXPECT_EQ(d.info.height, h);
        }
    }
}

// The output goes out in pieces of up to 64 KiB; a failing write stops the
// encoding at once with GEMIMG_EIO.
TEST(Encode, WritesInPiecesAndStopsAtAFailedWrite) {
    std::mt19937 rng(13);
    // 300 x 300 x 3 bytes are 270,000 bytes of noise, which hardly shrinks. That makes more than
    // four pieces of 65,536 bytes, enough to have a first, a middle and a last write to fail.
    const Picture p = makePicture(24, 300, 300, Content::noise, false, rng);
    Output whole;
    ASSERT_EQ(gemimg_encode_image(&p.image, nullptr, collect, &whole), GEMIMG_OK);
    ASSERT_GT(whole.pieces.size(), 3u);
    for (size_t i = 0; i < whole.pieces.size(); ++i) {
        EXPECT_LE(whole.pieces[i], size_t{65536});
        EXPECT_GT(whole.pieces[i], 0u);
        // Pieces are filled before they go out, so just the last one may be shorter, and an empty
        // piece is not written even at the end.
        if (i + 1 < whole.pieces.size()) {
            EXPECT_EQ(whole.pieces[i], size_t{65536});
        }
    }
    // The first write, one in the middle and the last. The last matters because no later write
    // could report its failure, so the result has to come from that call itself.
    for (const int failOn : {1, 2, static_cast<int>(whole.pieces.size())}) {
        Output out;
        out.failOnCall = failOn;
        EXPECT_EQ(gemimg_encode_image(&p.image, nullptr, collect, &out), GEMIMG_EIO) << failOn;
        EXPECT_EQ(out.calls, failOn) << "no write after the failed one";
    }
}

// ---- Real pictures ----------------------------------------------------------------

// Every shared sample and variant, encoded again at the depth our decoder
// delivers it (indexes at 1, 4 or 8 bits, true colour at 24): the same
// picture, and no more bytes in all than the files it came from.
TEST(Encode, SamplesComeBackAtTheirOwnDepthAndNoLarger) {
    const auto samples = testing_support::picturedSamples();
    ASSERT_FALSE(samples.empty()) << "the shared samples are missing";
    size_t before = 0, after = 0, count = 0;
    for (const auto &s : samples) {
        SCOPED_TRACE(s.sample.file);
        const Bytes original = testing_support::readFile(s.path);
        const Decoded native = decode(original, GEMIMG_FMT_NATIVE);
        ASSERT_EQ(native.result, GEMIMG_OK);
        const Decoded rgb = decode(original);
        // The decoder's output is checked against the recorded hash before it serves as the
        // reference. Otherwise a decoding mistake would appear on both sides of the comparison
        // below and go unnoticed.
        ASSERT_EQ(testing_support::sha256Hex(rgb.pixels), s.sample.rgbSha256);
        gemimg_image im{};
        im.width = native.info.width;
        im.height = native.info.height;
        // The depth of the delivered pixels is used, not the number of planes in the original
        // file, since `rows` below points to those delivered pixels.
        im.bits_per_pixel = native.info.bits_per_pixel;
        // A plain one-plane picture is encoded without a palette so that it becomes a plain file
        // again. Passing its palette on would turn it into an XIMG file with a longer header.
        const bool blackOnWhite = native.info.kind == GEMIMG_KIND_PLAIN && native.info.planes == 1;
        im.palette_size = blackOnWhite ? 0 : native.info.palette_size;
        // Copies as many bytes as the image's palette holds, so the two palette arrays must keep
        // the same size and layout. Entries beyond `palette_size` do no harm.
        std::memcpy(im.palette, native.info.palette, sizeof im.palette);
        // The image borrows the decoded pixels, so `native` has to live until the encoding is
        // done.
        im.rows = native.pixels.data();
        // Native rows are delivered packed, so the stride is the plain row size with no gap.
        im.stride = rowBytesOf(im.bits_per_pixel, im.width);
        im.x_dpi = native.info.x_dpi;
        im.y_dpi = native.info.y_dpi;
        const Encoded e = encode(im);
        ASSERT_EQ(e.result, GEMIMG_OK);
        const Decoded back = decode(e.file);
        ASSERT_EQ(back.result, GEMIMG_OK);
        // Compared as RGB, not as indexes or file bytes: the new file may be laid out differently
        // as long as it shows the same picture.
        EXPECT_EQ(back.pixels, rgb.pixels);
        EXPECT_EQ(back.info.x_dpi, native.info.x_dpi);
        before += original.size();
        after += e.file.size();
        ++count;
    }
    EXPECT_EQ(count, samples.size());
    // The limit is on the sum. A single sample may grow if others make up for it, so look at the
    // printed totals when this fails.
    EXPECT_LE(after, before);
    std::printf("%zu samples: %zu bytes as found, %zu encoded again (%.1f %%)\n", count, before, after,
                100.0 * static_cast<double>(after) / static_cast<double>(before));
}

// ---- The streaming encoder ---------------------------------------------------------

struct EncoderFree {
    void operator()(gemimg_encoder *e) const { gemimg_encoder_free(e); }
};
using Encoder = std::unique_ptr<gemimg_encoder, EncoderFree>;

// The encoder keeps `&out` as the callback's user pointer, so `out` must outlive it; the tests
// declare the Output before the Encoder, which destroys them in the right order. A failure is
// recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, and the
// Encoder then holds null.
Encoder newEncoder(const gemimg_image &frame, Output &out, const gemimg_encode_options *options = nullptr) {
    gemimg_encoder *e = nullptr;
    EXPECT_EQ(gemimg_encoder_new(&frame, options, collect, &out, &e), GEMIMG_OK);
    return Encoder(e);
}

const uint8_t *rowOf(const gemimg_image &im, uint32_t y) {
    return static_cast<const uint8_t *>(im.rows) + size_t{y} * im.stride;
}

// The image through the streaming encoder, `band` rows a call.
Encoded encodeInBands(const gemimg_image &im, uint32_t band, const gemimg_encode_options *options = nullptr) {
    Output out;
    Encoded e;
    Encoder enc = newEncoder(im, out, options);
    if (!enc) return e;
    for (uint32_t y = 0; y < im.height; y += band) {
        const uint32_t n = std::min(band, im.height - y);
        e.result = gemimg_encoder_write_rows(enc.get(), rowOf(im, y), im.stride, n);
        if (e.result != GEMIMG_OK) return e;
    }
    // Finishing is part of a correct file: what the encoder still holds goes out here, so the
    // bytes are taken after this call and not before.
    e.result = gemimg_encoder_finish(enc.get());
    e.file = std::move(out.bytes);
    return e;
}

// Pictures of every depth and of heights on both sides of the 64 rows the
// pattern length is chosen on, given 1, 7 and all rows a call, with and
// without line repeats: the bytes of gemimg_encode_image, which read back.
TEST(StreamingEncoder, WritesTheBytesOfTheWholeImageEncoder) {
    std::mt19937 rng(77);
    gemimg_encode_options noRepeats{};
    noRepeats.flags = GEMIMG_ENCODE_NO_LINE_REPEATS;
    for (const auto &[bits, plain] : {std::pair{1u, true}, std::pair{1u, false}, std::pair{2u, false},
                                      std::pair{4u, false}, std::pair{8u, false}, std::pair{24u, false}}) {
        for (const uint32_t height : {1u, 7u, 63u, 64u, 65u, 200u}) {
            for (const Content content : {Content::stripes, Content::noise, Content::repeatedLines}) {
                // A random width from 1 to 90 covers rows that end within a byte as well as whole
                // ones. It comes from the fixed seed, so the trace below names a case that can be
                // repeated.
                const uint32_t width = 1 + static_cast<uint32_t>(rng() % 90);
                SCOPED_TRACE(std::to_string(bits) + (plain ? " plain, " : " bits, ") + std::to_string(width) + " x " +
                             std::to_string(height) + ", " + nameOf(content));
                const Picture p = makePicture(bits, width, height, content, plain, rng);
                // The null pointer is cast so that both elements of the list have the same type;
                // with a bare nullptr the list would not compile.
                for (const gemimg_encode_options *options : {static_cast<gemimg_encode_options *>(nullptr), &noRepeats}) {
                    const Encoded whole = encode(p.image, options);
                    ASSERT_EQ(whole.result, GEMIMG_OK);
                    for (const uint32_t band : {1u, 7u, height}) {
                        const Encoded streamed = encodeInBands(p.image, band, options);
                        ASSERT_EQ(streamed.result, GEMIMG_OK) << band;
                        // Comparing with the whole-image file is stronger than comparing pixels:
                        // the way rows are cut into calls must not affect any choice the encoder
                        // makes, such as where a repeat starts.
                        ASSERT_EQ(streamed.file, whole.file) << band << " rows a call";
                    }
                    const Decoded back = decode(whole.file);
                    ASSERT_EQ(back.result, GEMIMG_OK);
                    EXPECT_EQ(back.pixels, expectedRgb(p.image));
                }
            }
        }
    }
}

// The bytes are pinned: pictures made from a fixed seed, encoded at every
// depth. A change here changes the files every program writes.
TEST(StreamingEncoder, BytesArePinned) {
    const struct {
        uint32_t bits;
        bool plain;
        Content content;
        const char *sha256;
    } cases[] = {
        {1, true, Content::stripes,
         "de016e358d6722d95838672500c1d3d29639b512f3c470b4b7f090c23d518e05"},
        {1, false, Content::repeatedLines,
         "d4771370f7d42213e8f589b24b55b0ea508186316e2735c3529968fe15acb158"},
        {2, false, Content::noise,
         "b618dfb127e8815c8b5301d125ea40c8ac38f0f42643fa95b2fa498299cc72ec"},
        {4, false, Content::stripes,
         "03391c91433db3f663dabf1593d473ff90997be9e2159ac32418b21464b502ed"},
        {8, false, Content::repeatedLines,
         "3ad57d6efa8dcf072811f28341c631477bad2daa7c8bc28d223610d74ee495be"},
        {24, false, Content::stripes,
         "9619b25606b98548b8b86861325b490b9ed7f79c1c47935a5ac90f58c38adf59"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + nameOf(c.content));
        // The pictures rest on the raw output of mt19937, which the C++ standard fixes, so the
        // same seed gives the same picture with any standard library. Changing this seed, the size
        // or the draws in makePicture changes the hashes without any change in the encoder.
        std::mt19937 rng(c.bits * 7 + c.plain);
        const Picture p = makePicture(c.bits, 45, 150, c.content, c.plain, rng);
        const Encoded e = encode(p.image);
        ASSERT_EQ(e.result, GEMIMG_OK);
        EXPECT_EQ(testing_support::sha256Hex(e.file), c.sha256);
    }
}

// A picture whose first 64 rows are a dither of 16 pixels and whose rest
// is plain stripes of 8 takes patterns of two bytes; the other way round,
// one byte: the choice is made on the first 64 rows, whatever follows.
TEST(StreamingEncoder, ChoosesThePatternLengthOnTheFirst64Rows) {
    const auto picture = [](bool ditherFirst) {
        Picture p;
        gemimg_image &im = p.image;
        im.width = 256;
        im.height = 300;
        im.bits_per_pixel = 1;
        im.stride = 32;
        p.storage.resize(im.stride * im.height);
        for (uint32_t y = 0; y < im.height; ++y) {
            // Rows 0 to 63 are dither if `ditherFirst` is true, and rows 64 to 299 if it is false.
            const bool dither = (y < 64) == ditherFirst;
            // Here x counts bytes, not pixels. AA 55 repeats every two bytes, so one-byte patterns
            // do not fit it. The other rows hold one byte all along, 0x0F, 0x1F or 0x2F by y % 3,
            // so they suit one-byte patterns, and neighbouring rows differ so that they do not
            // fold into line repeats.
            for (uint32_t x = 0; x < im.stride; ++x)
                p.storage[y * im.stride + x] =
                    dither ? static_cast<uint8_t>(x % 2 == 0 ? 0xAA : 0x55) : static_cast<uint8_t>(0x0F + (y % 3) * 0x10);
        }
        im.rows = p.storage.data();
        return p;
    };
    for (const bool ditherFirst : {true, false}) {
        const Picture p = picture(ditherFirst);
        const Encoded e = encode(p.image);
        ASSERT_EQ(e.result, GEMIMG_OK);
        // Byte 6 holds the pattern length. In both pictures the later 236 rows favour the other
        // length, so a choice made on the whole picture would fail here.
        EXPECT_EQ(wordAt(e.file, 6), ditherFirst ? 2 : 1) << ditherFirst;
        EXPECT_EQ(decode(e.file).pixels, expectedRgb(p.image));
    }
}

// Nothing goes out before the first 64 rows of a planar picture are in,
// and bytes go out as rows come after that: the encoder holds no more than
// those rows. True colour holds none.
TEST(StreamingEncoder, HoldsTheFirst64RowsAndThenStreams) {
    std::mt19937 rng(3);
    for (const uint32_t bits : {8u, 24u}) {
        SCOPED_TRACE(bits);
        const Picture p = makePicture(bits, 2000, 400, Content::noise, false, rng);
        Output out;
        Encoder enc = newEncoder(p.image, out);
        // At 8 bits these 63 rows are about 126,000 bytes of noise, well over one piece of 64 KiB.
        // That nothing has gone out therefore shows that the rows are being held, not merely that
        // the output buffer is not yet full.
        ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(p.image, 0), p.image.stride, 63), GEMIMG_OK);
        if (bits == 8) EXPECT_EQ(out.calls, 0);
        else EXPECT_GT(out.calls, 0);
        ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(p.image, 63), p.image.stride, 1), GEMIMG_OK);
        EXPECT_GT(out.calls, 0) << "64 lines of 2000 noise pixels fill the first 64 KiB";
        int calls = out.calls;
        // A step of 64 rows is 128,000 bytes at 8 bits, more than a piece, so each has to cause a
        // write. The last step has 16 rows, about 32,000 bytes, and passes because the running
        // total crosses a piece boundary there, from about 11.7 to 12.2 pieces. Check this again
        // when changing the size.
        for (uint32_t y = 64; y < 400; y += 64) {
            ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(p.image, y), p.image.stride, std::min(64u, 400 - y)),
                      GEMIMG_OK);
            EXPECT_GT(out.calls, calls) << "row " << y;
            calls = out.calls;
        }
        ASSERT_EQ(gemimg_encoder_finish(enc.get()), GEMIMG_OK);
        EXPECT_EQ(out.bytes, encode(p.image).file);
    }
}

TEST(StreamingEncoder, RefusesCallsOutOfOrderAndBadArguments) {
    std::mt19937 rng(21);
    const Picture p = makePicture(4, 20, 10, Content::noise, false, rng);
    const gemimg_image &im = p.image;
    const Bytes want = encode(im).file;

    // new: what gemimg_encode_image refuses, with *encoder cleared.
    Output out;
    // Starts as a non-null pointer that is never followed, so the check for null below shows that
    // the failed call cleared it.
    gemimg_encoder *e = reinterpret_cast<gemimg_encoder *>(&out);
    EXPECT_EQ(gemimg_encoder_new(nullptr, nullptr, collect, &out, &e), GEMIMG_EARG);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(gemimg_encoder_new(&im, nullptr, nullptr, &out, &e), GEMIMG_EARG);
    EXPECT_EQ(gemimg_encoder_new(&im, nullptr, collect, &out, nullptr), GEMIMG_EARG);
    gemimg_image bad = im;
    bad.bits_per_pixel = 3;
    EXPECT_EQ(gemimg_encoder_new(&bad, nullptr, collect, &out, &e), GEMIMG_EARG);
    bad = im;
    bad.height = 65536;
    EXPECT_EQ(gemimg_encoder_new(&bad, nullptr, collect, &out, &e), GEMIMG_ELIMITS);
    gemimg_encode_options reserved{};
    reserved.reserved[3] = 1;
    EXPECT_EQ(gemimg_encoder_new(&im, &reserved, collect, &out, &e), GEMIMG_EARG);
    EXPECT_EQ(e, nullptr);
    // The frame's rows are not looked at.
    bad = im;
    // The frame describes the picture; the pixels come later with each write_rows call, which
    // brings its own pointer and stride.
    bad.rows = nullptr;
    bad.stride = 0;
    Encoder enc = newEncoder(bad, out);
    ASSERT_TRUE(enc);

    // Rows: none of a refused call is taken.
    const uint8_t *rows = rowOf(im, 0);
    EXPECT_EQ(gemimg_encoder_write_rows(nullptr, rows, im.stride, 1), GEMIMG_EARG);
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), nullptr, im.stride, 1), GEMIMG_EARG);
    // 20 pixels of 4 bits take 10 bytes, so a stride of 9 is one short.
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rows, 9, 1), GEMIMG_EARG) << "a stride short of a row";
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rows, SIZE_MAX / 2 + 1, 3), GEMIMG_EARG) << "past the address space";
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rows, im.stride, 11), GEMIMG_EARG) << "more rows than the height";
    // With no rows to read, neither the pointer nor the stride is checked, and the call succeeds
    // without moving the encoder on.
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), nullptr, 0, 0), GEMIMG_OK) << "no rows";
    EXPECT_EQ(gemimg_encoder_finish(nullptr), GEMIMG_EARG);
    ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rows, im.stride, 6), GEMIMG_OK);
    // Finishing early is refused but does not end the encoder: the remaining rows are still
    // accepted below and a second finish succeeds.
    EXPECT_EQ(gemimg_encoder_finish(enc.get()), GEMIMG_ESTATE) << "4 rows short";
    // 6 rows are in and 5 more would make 11 of 10. The call is refused as a whole, so the next
    // one starts again at row 6 and not at row 10.
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(im, 6), im.stride, 5), GEMIMG_EARG) << "one too many";
    ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(im, 6), im.stride, 4), GEMIMG_OK);
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rows, im.stride, 1), GEMIMG_EARG) << "past the last row";
    ASSERT_EQ(gemimg_encoder_finish(enc.get()), GEMIMG_OK);
    // Compares the full output with that of the whole-image encoder, so a refused call that had
    // taken a row or written a byte would show here.
    EXPECT_EQ(out.bytes, want) << "the refused calls left nothing behind";
    EXPECT_EQ(gemimg_encoder_finish(enc.get()), GEMIMG_ESTATE) << "finished twice";
    // A call with no rows was fine before finishing and is refused after it: the finished state is
    // checked even when there is nothing to take.
    EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), nullptr, 0, 0), GEMIMG_ESTATE) << "after finishing";
    gemimg_encoder_free(nullptr);

    // An encoder freed unfinished, and one of no pixels.
    Output unfinished;
    Encoder partial = newEncoder(im, unfinished);
    EXPECT_EQ(gemimg_encoder_write_rows(partial.get(), rows, im.stride, 3), GEMIMG_OK);
    // Frees an encoder that still holds three rows, with seven more to come. No finish is needed
    // before freeing.
    partial.reset();
    for (const auto &[w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
        gemimg_image empty{};
        empty.width = w;
        empty.height = h;
        empty.bits_per_pixel = 8;
        Output o;
        Encoder none = newEncoder(empty, o);
        // A picture of zero width still has its 5 rows to account for before it can be finished.
        // They hold no pixels, so a null pointer and a zero stride are accepted.
        EXPECT_EQ(gemimg_encoder_write_rows(none.get(), nullptr, 0, h), GEMIMG_OK);
        EXPECT_EQ(gemimg_encoder_finish(none.get()), GEMIMG_OK);
        EXPECT_EQ(o.bytes, encode(empty).file);
    }
}

// A failing write stops the encoder: the call it happens in returns
// GEMIMG_EIO, so does every later call, and write is not called again.
TEST(StreamingEncoder, StopsAtAFailedWrite) {
    std::mt19937 rng(31);
    for (const uint32_t bits : {1u, 24u}) {
        // The widths are chosen for the amount of output: 8000 pixels of 1 bit are 1000 bytes a
        // row, about 300,000 bytes in all, and true colour makes 2.7 million. Both give several
        // writes to fail.
        const Picture p = makePicture(bits, bits == 1 ? 8000 : 3000, 300, Content::noise, false, rng);
        Output whole;
        ASSERT_EQ(gemimg_encode_image(&p.image, nullptr, collect, &whole), GEMIMG_OK);
        ASSERT_GT(whole.calls, 2);
        // Fails each write in turn, so the failure falls in different write_rows calls and, for
        // the last piece, possibly in finish.
        for (int failOn = 1; failOn <= whole.calls; ++failOn) {
            SCOPED_TRACE(std::to_string(bits) + " bits, write " + std::to_string(failOn) + " fails");
            Output out;
            out.failOnCall = failOn;
            Encoder enc = newEncoder(p.image, out);
            int r = GEMIMG_OK;
            for (uint32_t y = 0; y < 300 && r == GEMIMG_OK; y += 10)
                r = gemimg_encoder_write_rows(enc.get(), rowOf(p.image, y), p.image.stride, 10);
            // Finish is called only if the rows went through, so `r` keeps the error of the call
            // in which the write failed.
            if (r == GEMIMG_OK) r = gemimg_encoder_finish(enc.get());
            EXPECT_EQ(r, GEMIMG_EIO);
            EXPECT_EQ(out.calls, failOn);
            // The failed state outranks the other checks. When the last write fails all 300 rows
            // are already in, and one more row must still give GEMIMG_EIO and not an argument
            // error.
            EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(p.image, 0), p.image.stride, 1), GEMIMG_EIO);
            EXPECT_EQ(gemimg_encoder_finish(enc.get()), GEMIMG_EIO);
            EXPECT_EQ(out.calls, failOn);
        }
    }
}

} // namespace

namespace {

// The image through the streaming encoder on `threads`, `band` rows a call.
Encoded encodeOnThreads(const gemimg_image &im, gemimg_threads *threads, uint32_t band, bool repeats = true) {
    gemimg_encode_options options{};
    options.flags = repeats ? 0 : GEMIMG_ENCODE_NO_LINE_REPEATS;
    Output out;
    Encoded e;
    Encoder enc = newEncoder(im, out, &options);
    EXPECT_EQ(gemimg_encoder_set_threads(enc.get(), threads), GEMIMG_OK);
    for (uint32_t y = 0; y < im.height && e.result == GEMIMG_OK; y += band)
        e.result = gemimg_encoder_write_rows(enc.get(), rowOf(im, y), im.stride, std::min(band, im.height - y));
    if (e.result == GEMIMG_OK) e.result = gemimg_encoder_finish(enc.get());
    // Taken after finish, when the encoded bytes have been delivered. On an error this leaves the
    // bytes written up to the failure.
    e.file = std::move(out.bytes);
    return e;
}

struct ThreadsFree {
    void operator()(gemimg_threads *t) const { gemimg_threads_free(t); }
};
using Threads = std::unique_ptr<gemimg_threads, ThreadsFree>;

// Makes a set of workers owned by the caller. If creation fails, the failure is recorded and the
// returned pointer is null.
Threads newThreads(uint32_t count) {
    gemimg_threads *t = nullptr;
    EXPECT_EQ(gemimg_threads_new(count, &t), GEMIMG_OK);
    return Threads(t);
}

// A picture of `height` rows: stretches of one row over and over (longer
// than a line repeat takes, and crossing every band boundary) between
// stretches of noise.
Picture runsOfRows(uint32_t bits, uint32_t width, uint32_t height, std::mt19937 &rng) {
    Picture p = makePicture(bits, width, height, Content::noise, false, rng);
    const size_t stride = p.image.stride;
    for (uint32_t y = 0; y < height;) {
        // A stretch is 1 to 300 rows, cut off at the end of the picture. Lengths over 255 make a
        // run need more than one repeat code.
        const uint32_t stretch = std::min<uint32_t>(height - y, 1 + static_cast<uint32_t>(rng() % 300));
        // About half of the stretches are made equal by copying their first row over the rest; the
        // others keep the noise they were made with.
        if (rng() % 2 == 0)
            for (uint32_t k = 1; k < stretch; ++k)
                std::memcpy(p.storage.data() + (y + k) * stride, p.storage.data() + y * stride, stride);
        y += stretch;
    }
    return p;
}

} // namespace

// The file is the same on any number of threads, however the rows come:
// whole bands of the caller's rows, rows a few at a time filled into bands,
// and mixes of the two, across line repeats that span bands and the 255
// rows one repeat takes; with and without repeats.
TEST(EncoderThreads, SameBytesOnEveryThreadCount) {
    std::mt19937 rng(2027);
    // The sizes include extremes: 65535 pixels, the widest the header can state, a single pixel, 3
    // rows, which is fewer than the pattern length is chosen on, and 64 and 65 rows on each side
    // of that limit.
    const struct {
        uint32_t bits, width, height;
    } pictures[] = {
        {1, 90, 700},   {1, 4000, 300}, {2, 333, 260},  {4, 2480, 200},
        {4, 7, 1000},   {8, 4000, 150}, {8, 65535, 9},  {24, 3000, 90},
        {24, 1, 300},   {8, 200, 64},   {4, 100, 65},   {8, 50, 3},
    };
    const uint32_t counts[] = {2, 3, 8};
    // Made once and used by encoders one after another across all pictures, so state left behind
    // in the workers by one file would show in the next. The order must match `counts`, since the
    // trace finds the number by the element's position.
    const Threads threads[] = {newThreads(counts[0]), newThreads(counts[1]), newThreads(counts[2])};
    for (const auto &pic : pictures) {
        const Picture p = runsOfRows(pic.bits, pic.width, pic.height, rng);
        for (const bool repeats : {true, false}) {
            gemimg_encode_options options{};
            options.flags = repeats ? 0 : GEMIMG_ENCODE_NO_LINE_REPEATS;
            // The reference is encoded with the same flag and with `threads` left at zero, so
            // differences come from the worker set and the size of the calls.
            const Encoded want = encode(p.image, &options);
            ASSERT_EQ(want.result, GEMIMG_OK);
            for (const Threads &t : threads) {
                for (const uint32_t band : {1u, 5u, 64u, 100u, pic.height}) {
                    SCOPED_TRACE(std::to_string(pic.bits) + " bits, " + std::to_string(pic.width) + " x " +
                                 std::to_string(pic.height) + ", " + std::to_string(counts[&t - threads]) + " threads, " +
                                 std::to_string(band) + " rows a call" + (repeats ? "" : ", no repeats"));
                    const Encoded got = encodeOnThreads(p.image, t.get(), band, repeats);
                    ASSERT_EQ(got.result, GEMIMG_OK);
                    ASSERT_EQ(got.file, want.file);
                }
            }
        }
        // The loops above compare files with files; this ties them to the picture itself, so that
        // two equal but wrong files would not pass.
        EXPECT_EQ(decode(encodeOnThreads(p.image, threads[1].get(), pic.height).file).pixels, expectedRgb(p.image));
    }
    // A dither of 16 pixels in the first 56 rows and noise after them:
    // pattern length 2, chosen on all the first 64 rows planned on the
    // threads, however few (two threads hold fewer bands at a time than
    // those rows make).
    Picture dither = makePicture(4, 3000, 200, Content::noise, false, rng);
    // Four bytes of 0x5A and four of 0xA5 are 8 pixels each, 5 and 10 alternating. In the lowest
    // plane the first eight give 0xAA and the next eight 0x55, so each plane repeats every two
    // bytes. The 8 noise rows up to row 64 are too few to turn the choice.
    for (uint32_t y = 0; y < 56; ++y)
        for (size_t x = 0; x < 1500; ++x)
            dither.storage[y * dither.image.stride + x] = static_cast<uint8_t>(x / 4 % 2 == 0 ? 0x5A : 0xA5);
    const Encoded two = encode(dither.image);
    ASSERT_EQ(wordAt(two.file, 6), 2);
    for (const Threads &t : threads) EXPECT_EQ(encodeOnThreads(dither.image, t.get(), 200).file, two.file);

    // Threads of the encoder's own, for a picture large enough to start them.
    const Picture big = runsOfRows(8, 4000, 300, rng);
    gemimg_encode_options own{};
    // The encoder makes its own workers from this option, with no set handed over. Both ways in
    // are tried, the whole image at once and 3 rows a call.
    own.threads = 4;
    EXPECT_EQ(encode(big.image, &own).file, encode(big.image).file);
    EXPECT_EQ(encodeInBands(big.image, 3, &own).file, encode(big.image).file);
}

// A failed write on threads: GEMIMG_EIO from then on and no write after it,
// wherever it happens; and encoders freed with bands still out, before and
// after their first rows.
TEST(EncoderThreads, StopsAtAFailedWriteAndFreesWithBandsOut) {
    std::mt19937 rng(41);
    const Picture p = makePicture(8, 3000, 400, Content::noise, false, rng);
    gemimg_encode_options options{};
    options.threads = 4; // 1.2 MB of lines: threads of its own
    Output whole;
    ASSERT_EQ(gemimg_encode_image(&p.image, &options, collect, &whole), GEMIMG_OK);
    ASSERT_GT(whole.calls, 4);
    // Tries each write, because on workers a failure can come while later bands are still being
    // encoded; those must not be written afterwards.
    for (int failOn = 1; failOn <= whole.calls; ++failOn) {
        // 3 rows a call makes the encoder gather rows into bands, ending with a single row, while
        // 400 hands over the whole picture at once.
        for (const uint32_t band : {3u, 400u}) {
            SCOPED_TRACE("write " + std::to_string(failOn) + " fails, " + std::to_string(band) + " rows a call");
            Output out;
            out.failOnCall = failOn;
            Encoder enc = newEncoder(p.image, out, &options);
            int r = GEMIMG_OK;
            for (uint32_t y = 0; y < 400 && r == GEMIMG_OK; y += band)
                r = gemimg_encoder_write_rows(enc.get(), rowOf(p.image, y), p.image.stride, std::min(band, 400 - y));
            if (r == GEMIMG_OK) r = gemimg_encoder_finish(enc.get());
            EXPECT_EQ(r, GEMIMG_EIO);
            EXPECT_EQ(out.calls, failOn);
            EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(p.image, 0), p.image.stride, 1), GEMIMG_EIO);
            EXPECT_EQ(out.calls, failOn);
        }
    }
    // The row counts stop before anything is given, just before, at and after the first 64 rows,
    // and one row short of the end. Finish is not called, so freeing has to deal with whatever
    // work is still under way.
    for (const uint32_t rows : {0u, 1u, 63u, 64u, 70u, 399u}) {
        Output out;
        Encoder enc = newEncoder(p.image, out, &options);
        for (uint32_t y = 0; y < rows; ++y)
            ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(p.image, y), p.image.stride, 1), GEMIMG_OK);
        // Freed here, while `out` and the picture still exist, since the callback's user pointer
        // refers to `out`.
        enc.reset();
    }
}

// Threads shared: encoders one after another and several at once on
// threads of their own, all on one set of workers, each writing the file of
// one thread; the set is handed over before the first rows only.
TEST(EncoderThreads, SharedBetweenEncodersAtOnce) {
    std::mt19937 rng(99);
    std::vector<Picture> pictures;
    for (const uint32_t bits : {1u, 4u, 8u, 24u}) pictures.push_back(runsOfRows(bits, 1500, 260, rng));
    std::vector<Bytes> want;
    // The files to match, encoded without a worker set.
    for (const Picture &p : pictures) want.push_back(encode(p.image).file);
    for (const uint32_t count : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(count) + " threads");
        gemimg_threads *threads = nullptr;
        ASSERT_EQ(gemimg_threads_new(count, &threads), GEMIMG_OK);
        // Runs on the main thread and on the callers' threads. It uses EXPECT because it returns a
        // value, and it touches shared data by reading alone: each call has its own Output and
        // Encoder, and the encoder is freed before the call returns.
        const auto encodeOn = [&](size_t i, uint32_t band) {
            Output out;
            Encoder enc = newEncoder(pictures[i].image, out);
            EXPECT_EQ(gemimg_encoder_set_threads(enc.get(), threads), GEMIMG_OK);
            const gemimg_image &im = pictures[i].image;
            for (uint32_t y = 0; y < im.height; y += band)
                EXPECT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(im, y), im.stride, std::min(band, im.height - y)),
                          GEMIMG_OK);
            EXPECT_EQ(gemimg_encoder_finish(enc.get()), GEMIMG_OK);
            return out.bytes == want[i];
        };
        for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(encodeOn(i, 260)) << i;
        std::vector<std::thread> callers;
        // Chars and not bools: vector<bool> packs its elements into shared words, and threads
        // writing neighbouring elements would race. Each caller writes its own element, so no lock
        // is needed.
        std::vector<char> same(2 * pictures.size());
        // Eight callers for four pictures: callers 0 to 3 give 9 rows a call and 4 to 7 the whole
        // picture, so each picture is encoded twice at the same time. `k` is captured by value
        // because the loop goes on changing it while the threads run.
        for (size_t k = 0; k < same.size(); ++k)
            callers.emplace_back([&, k] { same[k] = encodeOn(k % pictures.size(), k < pictures.size() ? 9 : 260); });
        // The joins must come before the results are read and before the worker set is freed, as
        // callers use both until they end.
        for (std::thread &t : callers) t.join();
        for (size_t k = 0; k < same.size(); ++k) EXPECT_TRUE(same[k]) << "encoder " << k;
        gemimg_threads_free(threads);
    }

    gemimg_threads *threads = nullptr;
    EXPECT_EQ(gemimg_threads_new(3, nullptr), GEMIMG_EARG);
    // A count of 0 is accepted, unlike a missing place for the result.
    ASSERT_EQ(gemimg_threads_new(0, &threads), GEMIMG_OK);
    Output out;
    Encoder enc = newEncoder(pictures[1].image, out);
    EXPECT_EQ(gemimg_encoder_set_threads(nullptr, threads), GEMIMG_EARG);
    // One row is enough to close the time for handing over workers, even though the encoder is
    // still holding that row and has encoded nothing for the output yet.
    ASSERT_EQ(gemimg_encoder_write_rows(enc.get(), rowOf(pictures[1].image, 0), pictures[1].image.stride, 1), GEMIMG_OK);
    EXPECT_EQ(gemimg_encoder_set_threads(enc.get(), threads), GEMIMG_ESTATE) << "after the first row";
    enc.reset();
    gemimg_threads_free(threads);
    gemimg_threads_free(nullptr);
}
