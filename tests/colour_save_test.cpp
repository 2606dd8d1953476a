// fltSave at 4 and 8 bits per pixel: rows asked for at that depth, an XIMG
// file with the bitmap's palette, read back by fltLoad and by ffmpeg; row
// order, inversion, the palette count, and every failure releasing what it
// took.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/files.h"
#include "support/kernel_check.h"
#include "support/oracles.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using ColourSave = KernelChecked;

// Saves bitmaps with random indexes and colours through saveWith and checks the file's bytes, the
// picture read back and the calls made on the host. colourHost makes the input; expectedRgb works
// out from that same host what the picture should be, applying row order, inversion and palette
// count on its own. indexAt and wordAt read packed pixels and header words. The failure test first
// counts the kernel calls of a good save, then repeats the save with each of them failing in turn.
size_t rowBytes(int32_t bits, int32_t width) { return (static_cast<size_t>(width) * static_cast<size_t>(bits) + 7) / 8; }

// Any depth other than 8 is read as 4 bits, with the left pixel in the high half: byte 0x3C holds
// index 3 at x = 0 and 12 at x = 1.
uint32_t indexAt(const Bytes &row, int32_t bits, int32_t x) {
    return bits == 8 ? row[static_cast<size_t>(x)] : (row[static_cast<size_t>(x) / 2] >> (x % 2 != 0 ? 0 : 4)) & 0xF;
}

// A host bitmap of random indexes with a palette of `colours` entries.
SaveHost colourHost(int32_t bits, int32_t width, int32_t height, int32_t colours, uint32_t seed) {
    // A fixed seed gives the same bitmap on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    SaveHost h;
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(rowBytes(bits, width));
        // About a third of the bytes are forced to zero, which mixes zero bytes with varied ones.
        // At odd 4-bit widths the unused half of the last byte is random too, which is why rows
        // are compared pixel by pixel.
        for (uint8_t &b : row) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        h.rows.push_back(row);
    }
    // The palette below is filled to 256 entries whatever the count, so entries past colorCount
    // hold random colours and a saver that copied them would be noticed.
    h.bitmap.colorCount = colours;
    for (int32_t i = 0; i < 256; ++i)
        h.bitmap.palette[i] = PaletteEntry{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                           static_cast<uint8_t>(rng()), 0};
    return h;
}

// Header words are big-endian: bytes 0x00 0x55 are 85.
uint16_t wordAt(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The picture a host bitmap shows: entries past colorCount are black.
Bytes expectedRgb(const SaveHost &h, int32_t bits, int32_t width, bool bottomFirst, bool invert) {
    Bytes rgb;
    const auto height = static_cast<int32_t>(h.rows.size());
    const int32_t entries = 1 << bits;
    // The count is held to the depth's range: -5 becomes 0 and leaves every pixel black, and 1000
    // at 8 bits becomes 256.
    const int32_t count = std::clamp(h.bitmap.colorCount, 0, entries);
    for (int32_t y = 0; y < height; ++y) {
        const Bytes &row = h.rows[static_cast<size_t>(bottomFirst ? height - 1 - y : y)];
        for (int32_t x = 0; x < width; ++x) {
            uint32_t i = indexAt(row, bits, x);
            // Inversion comes before the palette lookup, so it changes which entries are cut off
            // by the count: at 8 bits, index 250 becomes 5.
            if (invert) i = static_cast<uint32_t>(entries - 1) - i;
            const PaletteEntry e = static_cast<int32_t>(i) < count ? h.bitmap.palette[i] : PaletteEntry{};
            rgb.insert(rgb.end(), {e.red, e.green, e.blue});
        }
    }
    return rgb;
}

TEST_F(ColourSave, XimgWithTheBitmapsPaletteReadBackByEveryone) {
    ASSERT_TRUE(haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    const struct {
        int32_t bits, width, height, colours;
    } cases[] = {{4, 37, 20, 16}, {4, 64, 3, 14}, {8, 37, 20, 256}, {8, 1, 5, 200}, {8, 300, 40, 2}};
    // The cases include an odd width at 4 bits, which leaves half of the last byte unused, a width
    // of 1, and palettes with fewer colours than the depth allows.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " wide");
        SaveHost host = colourHost(c.bits, c.width, c.height, c.colours, static_cast<uint32_t>(c.width + c.bits));
        const auto file = dir.path("c.img");
        ASSERT_EQ(saveWith(host, file, c.width, c.height, TOP_FIRST, 300, c.bits), FLT_SUCCESS);
        EXPECT_EQ(host.preparedBits, c.bits) << "rows asked for at the file's depth";
        EXPECT_EQ(host.prepares, 1);
        EXPECT_EQ(host.releases, 1);

        const Bytes b = readFile(file);
        // The header length in words: 11 fixed and three for each palette entry. At 4 bits that is
        // 59 words or 118 bytes, at 8 bits 779 words or 1558 bytes.
        const uint16_t words = static_cast<uint16_t>(11 + 3 * (1 << c.bits));
        ASSERT_GE(b.size(), size_t{2} * words);
        EXPECT_EQ(wordAt(b, 2), words);
        EXPECT_EQ(wordAt(b, 4), c.bits) << "planes";
        EXPECT_EQ(wordAt(b, 8), 85);
        EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 20), "XIMG");
        for (int32_t i = 0; i < (1 << c.bits); ++i) {
            const PaletteEntry e = i < c.colours ? host.bitmap.palette[i] : PaletteEntry{};
            // Each entry takes 6 bytes from offset 22, with blue 4 bytes after red. Levels of 0 to
            // 255 become 0 to 1000, rounded: 255 gives 1000 and 128 gives 128127 / 255 = 502.
            EXPECT_EQ(wordAt(b, 22 + 6 * static_cast<size_t>(i)), (e.red * 1000 + 127) / 255) << i;
            EXPECT_EQ(wordAt(b, 26 + 6 * static_cast<size_t>(i)), (e.blue * 1000 + 127) / 255) << i;
        }

        // fltLoad gives back the indexes and the palette.
        const LoadOutcome back = loadImage(file);
        ASSERT_EQ(back.loadResult, FLT_SUCCESS);
        EXPECT_EQ(back.info.bitsPerPixel, c.bits);
        // The row count must match before the loops below index into back.rows.
        ASSERT_EQ(back.rows.size(), static_cast<size_t>(c.height));
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(indexAt(back.rows[static_cast<size_t>(y)].bytes, c.bits, x),
                          indexAt(host.rows[static_cast<size_t>(y)], c.bits, x))
                    << "pixel " << x << ", row " << y;
        // With only 2 colours nearly every pixel is black, so the picture alone would hide wrong
        // indexes; the loop above has already compared those.
        const Bytes want = expectedRgb(host, c.bits, c.width, false, false);
        EXPECT_EQ(toRgb(back), want);
        Bytes theirs;
        ASSERT_TRUE(ffmpegRgb(file, c.width, c.height, theirs));
        EXPECT_EQ(theirs, want) << "ffmpeg";
    }
}

TEST_F(ColourSave, RowOrderInversionAndPaletteCount) {
    const struct {
        const char *name;
        int32_t view;
        bool invert;
        int32_t colours;
    } cases[] = {{"bottom first", BOTTOM_FIRST, false, 256},
                 {"inverted indexes", TOP_FIRST, true, 256},
                 {"a negative count gives a black palette", TOP_FIRST, false, -5},
                 {"a count past 256 is 256", TOP_FIRST, false, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SaveHost host = colourHost(8, 20, 6, c.colours, 3);
        host.invert = c.invert;
        const auto file = dir.path("o.img");
        ASSERT_EQ(saveWith(host, file, 20, 6, c.view, 300, 8), FLT_SUCCESS);
        if (c.view == BOTTOM_FIRST) {
            // The host is asked for its last row first, so the order of requests, not only the
            // resulting picture, is fixed.
            EXPECT_EQ(host.requested, (std::vector<int32_t>{5, 4, 3, 2, 1, 0}));
        }
        const LoadOutcome back = loadImage(file);
        ASSERT_EQ(back.loadResult, FLT_SUCCESS);
        EXPECT_EQ(toRgb(back), expectedRgb(host, 8, 20, c.view == BOTTOM_FIRST, c.invert));
    }
}

// Images of no width or no rows are their header.
TEST_F(ColourSave, EmptyImagesAreTheirHeader) {
    for (const auto &[width, height] : {std::pair{0, 3}, std::pair{5, 0}}) {
        for (const int32_t bits : {4, 8}) {
            SaveHost host = colourHost(bits, width, height, 3, 1);
            const auto file = dir.path("e.img");
            ASSERT_EQ(saveWith(host, file, width, height, TOP_FIRST, 300, bits), FLT_SUCCESS);
            // Nothing follows the header: 118 bytes at 4 bits and 1558 at 8.
            EXPECT_EQ(readFile(file).size(), size_t{2} * (11 + 3 * (1u << bits))) << bits;
            const LoadOutcome back = loadImage(file);
            EXPECT_EQ(back.loadResult, FLT_SUCCESS);
            // A width of 0 still gives 3 rows back, each without pixels, while a height of 0 gives
            // none.
            EXPECT_EQ(back.rows.size(), static_cast<size_t>(height));
        }
    }
}

// Equal rows go behind a line repeat.
TEST_F(ColourSave, EqualRowsAreRepeated) {
    SaveHost host = colourHost(4, 40, 100, 16, 8);
    for (Bytes &row : host.rows) row = host.rows[0];
    const auto file = dir.path("r.img");
    ASSERT_EQ(saveWith(host, file, 40, 100, TOP_FIRST, 300, 4), FLT_SUCCESS);
    const Bytes b = readFile(file);
    // Offset 118 is the end of the 4-bit header. The data opens with 00 00 FF and the count 100,
    // so one repeat covers all the rows.
    EXPECT_EQ(Bytes(b.begin() + 118, b.begin() + 122), (Bytes{0x00, 0x00, 0xFF, 100}));
    const LoadOutcome back = loadImage(file);
    ASSERT_EQ(back.loadResult, FLT_SUCCESS);
    EXPECT_EQ(toRgb(back), expectedRgb(host, 4, 40, false, false));
}

// Each open, allocation and write failing in turn, and getRow failing: the
// result says so, and the file, the buffers and the host's preparation are
// all released.
TEST_F(ColourSave, EveryFailureReleasesWhatItTook) {
    auto makeHost = [] { return colourHost(8, 400, 300, 256, 21); };
    const auto file = dir.path("f.img");
    // This save without failures measures how many writes and allocations there are; the plans
    // below use those counts to reach each call.
    SaveHost good = makeHost();
    ASSERT_EQ(saveWith(good, file, 400, 300, TOP_FIRST, 300, 8), FLT_SUCCESS);
    const int64_t writes = tavCallCount(TAV_OP_WRITE);
    const int64_t allocs = tavCallCount(TAV_OP_ALLOC);
    // At least three writes, so that a first, a middle and a last one are all made to fail.
    ASSERT_GE(writes, 3);
    ASSERT_EQ(allocs, 2) << "the output buffer and the coder's block";

    const struct {
        TavOperation op;
        int64_t count;
        int32_t expected;
    } plans[] = {{TAV_OP_OPEN, 1, FLT_CREATE_FAILED}, {TAV_OP_ALLOC, allocs, FLT_NO_MEMORY},
                 {TAV_OP_WRITE, writes, FLT_WRITE_INCOMPLETE}};
    for (const auto &plan : plans) {
        for (int64_t n = 1; n <= plan.count; ++n) {
            tavResetControls();
            // Must come after the reset, which clears any failure already set. The switch fires
            // once, on the n-th call from here, and then clears itself.
            tavFailNth(plan.op, n);
            // A new host for each run, because its release count and row requests add up over
            // saves.
            SaveHost host = makeHost();
            EXPECT_EQ(saveWith(host, file, 400, 300, TOP_FIRST, 300, 8), plan.expected) << "op " << plan.op << " call " << n;
            EXPECT_EQ(host.releases, 1);
            EXPECT_EQ(tavLiveAllocations(), 0);
            EXPECT_EQ(tavLiveHandles(), 0);
            if (plan.op == TAV_OP_WRITE) {
                // The failed write is itself counted, so a total of n shows that the saver neither
                // tried it again nor went on.
                EXPECT_EQ(tavCallCount(TAV_OP_WRITE), n) << "no write after the failed one";
            }
        }
    }
    // Starts the next part with the counters at zero and no failure pending.
    tavResetControls();
    // The first, a middle and the last of the 300 rows.
    for (const int32_t row : {0, 150, 299}) {
        SaveHost host = makeHost();
        host.failRowAt = row;
        host.failResult = -12;
        // The host's own code comes back unchanged instead of being turned into one of the FLT
        // results.
        EXPECT_EQ(saveWith(host, file, 400, 300, TOP_FIRST, 300, 8), -12) << row;
        // Row 150 failing means 151 requests: the failed one is included and none comes after it.
        EXPECT_EQ(host.requested.size(), static_cast<size_t>(row) + 1);
        EXPECT_EQ(host.releases, 1);
        EXPECT_EQ(tavLiveAllocations(), 0);
    }
}

} // namespace
