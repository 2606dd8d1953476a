/*
 * Checks how the filter probes and loads GEM images whose header carries a signature, a colour
 * model and a palette. Each test builds a file in memory, writes it to a scratch folder and runs
 * it through the filter's info or load entry point. One table of altered headers pins down which
 * are accepted, two tests follow palette values to the bitmap under several read buffer sizes, and
 * the last cuts a good file short and looks for leaks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/files.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

using namespace testing_support;

namespace {

// Three words an entry: red rises from 0 to 1000, green falls from 1000 to 0 and blue stays at
// 500. Entry 5 of 16 is 5 * 1000 / 15 = 333, so (333, 667, 500). At least two entries are needed,
// as entries - 1 is the divisor.
std::vector<uint16_t> greyRamp(int entries) {
    std::vector<uint16_t> words;
    for (int i = 0; i < entries; ++i) {
        const auto v = static_cast<uint16_t>(i * 1000 / (entries - 1));
        words.insert(words.end(), {v, static_cast<uint16_t>(1000 - v), 500});
    }
    return words;
}

int32_t probeResult(const Bytes &bytes) {
    ScratchDir dir;
    const auto file = dir.write("x.img", bytes);
    const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    FileInfoRecord info{};
    ProbeRecord probe{0, h, &info};
    const int32_t r = filter().info(&probe);
    tavClose(h);
    return r;
}

// Header words are stored high byte first. b is taken by value, so the caller's image stays
// unchanged and calls can be nested.
Bytes withWord(Bytes b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
    return b;
}

TEST(Ximg, ProbeAcceptsExactHeadersOnly) {
    const Bytes four = ximgImage({1, 0, 4, 1, 85, 85, 8, 1}, greyRamp(16), {0x84});
    const Bytes one = ximgImage({1, 0, 1, 1, 85, 85, 8, 1}, greyRamp(2), {0x81});
    const Bytes eight = ximgImage({1, 0, 8, 1, 85, 85, 8, 1}, greyRamp(256), {0x88});
    Bytes badSignature = four;
    // The signature follows the eight plain header words, so it takes bytes 16 to 19 and this
    // alters its last letter.
    badSignature[19] = 'H';
    // A four-plane header is 59 words long: 8 plain words, 2 of signature, 1 of colour model and
    // 16 * 3 of palette. 58 and 60 miss that by one, and 779 is 11 + 256 * 3, the length for eight
    // planes.
    const struct {
        const char *name;
        Bytes bytes;
        int32_t result;
    } cases[] = {
        {"four planes", four, FLT_SUCCESS},
        {"one plane", one, FLT_SUCCESS},
        {"eight planes", eight, FLT_SUCCESS},
        {"a word too short", withWord(four, 2, 58), FLT_WRONG_FORMAT},
        {"a word too long", withWord(four, 2, 60), FLT_WRONG_FORMAT},
        {"length of another plane count", withWord(four, 2, 779), FLT_WRONG_FORMAT},
        {"wrong signature", badSignature, FLT_WRONG_FORMAT},
        {"colour model 1", withWord(four, 20, 1), FLT_WRONG_FORMAT},
        {"two planes", withWord(withWord(four, 4, 2), 2, 23), FLT_SUCCESS},
        {"24 planes with a palette's length", withWord(four, 4, 24), FLT_WRONG_FORMAT},
        {"version 2 reads as 1", withWord(four, 0, 2), FLT_SUCCESS},
        {"version 3", withWord(four, 0, 3), FLT_WRONG_FORMAT},
        {"ten words stay refused", withWord(four, 2, 10), FLT_WRONG_FORMAT},
    };
    for (const auto &c : cases) EXPECT_EQ(probeResult(c.bytes), c.result) << c.name;
}

TEST(Ximg, LoadSetsTheFilesPalette) {
    ScratchDir dir;
    std::vector<uint16_t> words = greyRamp(16);
    words[3 * 5] = 1001;     // red of entry 5 clamps to 255
    words[3 * 5 + 1] = 65535; // so does green
    words[3 * 5 + 2] = 2;     // 2 / 1000 of full scale rounds to 1
    // Width 8, 4 planes: plane 0 and plane 2 all set give pixel value 5.
    const auto file = dir.write("p.img", ximgImage({1, 0, 4, 1, 85, 85, 8, 2}, words,
                                                   {0x81, 0x01, 0x81, 0x01, 0x00, 0x00, 0xFF, 0x01, 0x81, 0x81, 0x81, 0x81}));
    // Small buffers make the header, palette and records straddle refills; the result must not
    // depend on the size.
    for (int32_t buffer : {1, 5, 64, 4096}) {
        LoadOptions opt;
        opt.readBufferSize = buffer;
        const LoadOutcome o = loadImage(file, opt);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS) << buffer;
        EXPECT_EQ(o.bitmap.colorCount, 16);
        ASSERT_EQ(o.rows.size(), 2u);
        // Eight pixels of 4 bits take 4 bytes, and index 5 in both halves of a byte is 0x55.
        EXPECT_EQ(o.rows[0].bytes, Bytes(4, 0x55));
        EXPECT_EQ(o.rows[1].bytes, Bytes(4, 0xFF));
        EXPECT_EQ(o.bitmap.palette[5].red, 255);
        EXPECT_EQ(o.bitmap.palette[5].green, 255);
        EXPECT_EQ(o.bitmap.palette[5].blue, 1);
        // Entry 15 of the ramp: (1000, 0, 500).
        EXPECT_EQ(o.bitmap.palette[15].red, 255);
        EXPECT_EQ(o.bitmap.palette[15].green, 0);
        // 500 thousandths scale to (500 * 255 + 500) / 1000 = 128.
        EXPECT_EQ(o.bitmap.palette[15].blue, 128);
        EXPECT_EQ(o.bitmap.palette[0].red, 0);
        EXPECT_EQ(o.bitmap.palette[0].green, 255);
    }
}

TEST(Ximg, EightPlanePaletteAcrossRefills) {
    ScratchDir dir;
    // One solid byte for each of the eight planes, so all eight pixels get index 255.
    const auto file = dir.write("e.img", ximgImage({1, 0, 8, 1, 85, 85, 8, 1}, greyRamp(256), Bytes(8, 0x81)));
    for (int32_t buffer : {1, 7, 1000, 65536}) {
        LoadOptions opt;
        opt.readBufferSize = buffer;
        const LoadOutcome o = loadImage(file, opt);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        EXPECT_EQ(o.bitmap.colorCount, 256);
        for (int i : {0, 1, 128, 255}) {
            // The ramp value scaled to 255 and rounded: entry 1 is 1000 / 255 = 3, then (3 * 255 +
            // 500) / 1000 = 1.
            EXPECT_EQ(o.bitmap.palette[i].red, (i * 1000 / 255 * 255 + 500) / 1000) << i;
            EXPECT_EQ(o.bitmap.palette[i].blue, 128);
        }
        EXPECT_EQ(o.rows.at(0).bytes, Bytes(8, 0xFF));
    }
}

TEST(Ximg, TruncatedInsideThePalette) {
    ScratchDir dir;
    const Bytes whole = ximgImage({1, 0, 4, 1, 85, 85, 8, 1}, greyRamp(16), {0x81, 0x81, 0x81, 0x81});
    const auto full = dir.write("w.img", whole);
    LoadOutcome good = loadImage(full);
    ASSERT_EQ(good.loadResult, FLT_SUCCESS);
    // The palette starts at byte 22, so the cuts fall right before it, one byte into it, 38 bytes
    // into it, and after it, where half of the four record bytes are gone.
    for (size_t cut : {size_t{22}, size_t{23}, size_t{60}, whole.size() - 2}) {
        const auto file = dir.write("t.img", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        BitmapRecord bitmap{};
        bitmap.bitsPerPixel = 4;
        auto cb = [](FileInfoRecord *, BitmapRecord *, uint8_t *, int32_t, int32_t, int32_t, int32_t) { return 1; };
        // The info comes from the whole file, so the load itself has to notice that the data ends
        // early.
        LoadRecord load{file.c_str(), &bitmap, cb, 0, 16, &good.info};
        EXPECT_EQ(filter().load(&load), FLT_FILE_TRUNCATED) << cut;
        EXPECT_EQ(tavLiveAllocations(), 0);
        EXPECT_EQ(tavLiveHandles(), 0);
    }
}

} // namespace
