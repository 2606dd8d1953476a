// The host side through the real filter module: the tool's depth conversion
// of loaded rows and 1-bit conversion (threshold, error diffusion, the invert
// flag), and the host's row services as fltSave calls them.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "support/files.h"
#include "support/kernel_check.h"
#include "tavcore/tavcore.h"
#include "cli/image/bitmap.h"
#include "fixtures/filter_host.h"
#include "fixtures/filter_files.h"
#include "host_module.h"
#include "cli/image/ink.h"
#include "cli/image/pixels.h"

using namespace image;
using namespace cli;
using namespace filter_host;
using testing_support::Bytes;
using host_tests::filter;
namespace fs = std::filesystem;

namespace {

const fs::path kSamples = SAMPLES_SOURCE_DIR;

// The entry stores blue first, then green, red and a zero byte, so colours are written here in the
// usual red, green, blue order and swapped in one place.
constexpr PaletteEntry rgb(uint8_t r, uint8_t g, uint8_t b) { return PaletteEntry{b, g, r, 0}; }
constexpr PaletteEntry kWhite = rgb(255, 255, 255), kBlack = rgb(0, 0, 0);


// Copies only the bytes that hold pixels, rounding the bit count up to whole bytes: 8 pixels at 1
// bit give 1 byte, 9 would give 2. The index counts rows in storage order, so for a bottom-first
// bitmap 0 is the lowest row of the picture.
Bytes rowBytes(const Bitmap &b, int32_t index) {
    const uint8_t *r = b.row(index);
    return Bytes(r, r + (static_cast<size_t>(b.width()) * b.bitsPerPixel() + 7) / 8);
}

// ---- Depth conversion ---------------------------------------------------

TEST(DepthConversion, IndexedRowsToEveryDepth) {
    // Each entry differs from the others once expanded, and (8, 16, 248) has three different
    // channels, so a swapped channel order shows up. In the 24-bit case index 1 must come out as
    // 248, 16, 8, blue first. In the 16-bit case it packs to 1 << 10 | 2 << 5 | 31 = 0x045F,
    // stored low byte first as 5F 04.
    const std::vector<PaletteEntry> palette = {rgb(255, 255, 255), rgb(8, 16, 248), rgb(255, 0, 0), rgb(0, 0, 0)};
    struct Case {
        int32_t srcBits;
        Bytes src;
        int32_t width;
        int32_t dstBits;
        Bytes want;
    } cases[] = {
        {1, {0xB5}, 5, 1, {0xB0}},                 // bits past the width cleared
        {1, {0xB0}, 5, 4, {0x10, 0x11, 0x00}},
        {1, {0xB0}, 5, 8, {1, 0, 1, 1, 0}},
        {4, {0x12, 0x3F}, 3, 4, {0x12, 0x30}},
        {4, {0x12, 0x30}, 3, 8, {1, 2, 3}},
        {8, {3, 2, 1}, 3, 8, {3, 2, 1}},
        {1, {0x40}, 2, 24, {255, 255, 255, 248, 16, 8}},
        {4, {0x23}, 2, 32, {0, 0, 255, 0, 0, 0, 0, 0}},
        {8, {1, 0}, 2, 16, {0x5F, 0x04, 0xFF, 0x7F}}, // (1, 2, 31) and (31, 31, 31) in 5 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.srcBits) + " -> " + std::to_string(c.dstBits));
        // The table is built for one destination depth, so the same depth has to be passed to
        // convertIndexedRow below.
        const PaletteWords table = paletteWords(palette, c.dstBits);
        // The extra bytes at the end carry a marker value, so a conversion that runs on past the
        // last pixel byte changes the one checked after the row.
        Bytes dst(c.want.size() + 4, 0xEE);
        convertIndexedRow(c.src.data(), c.srcBits, c.width, table, dst.data(), c.dstBits);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<long>(c.want.size())), c.want);
        EXPECT_EQ(dst[c.want.size()], 0xEE) << "nothing written past the row";
    }
}

// A file loaded into every depth and either row order shows the same
// picture as the file's own rows with its palette.
TEST(DepthConversion, LoadsIntoEveryDepthAndRowOrder) {
    for (const char *name : {"drawing.img", "sunset.img", "greys.img"}) {
        const fs::path file = kSamples / name;
        const testing_support::LoadOutcome want = testing_support::loadImage(file);
        ASSERT_EQ(want.loadResult, FLT_SUCCESS);
        // The reference comes from the file's rows and palette through the test support code, not
        // through a Bitmap, so it does not share the conversion being checked.
        const Bytes wantRgb = testing_support::toRgb(want);
        for (int32_t bits : {0, 8, 16, 24, 32}) {
            // Depths below the file's own are refused by the loader, as the next test shows, so
            // they are skipped here. The value 0 is not a depth to compare and is tried for every
            // file.
            if (bits != 0 && bits < want.info.bitsPerPixel) continue;
            for (int32_t perspective : {TOP_FIRST, BOTTOM_FIRST}) {
                SCOPED_TRACE(std::string(name) + " into " + std::to_string(bits) +
                             (perspective == BOTTOM_FIRST ? " bottom first" : " top first"));
                Bitmap b;
                const Status s = loadGem(filter(), file.string(), b, LoadOptions{bits, perspective, 100});
                ASSERT_TRUE(s.ok()) << s.message;
                EXPECT_EQ(b.viewPerspective(), perspective);
                EXPECT_EQ(b.record().xResolution, want.info.xResolution);
                Bytes got(static_cast<size_t>(b.width()) * 3);
                for (int32_t y = 0; y < b.height(); ++y) {
                    // storageIndex turns a row counted from the top of the picture into its place
                    // in memory, which lets both row orders be compared with the same reference
                    // row y.
                    rowToRgb(b, b.storageIndex(y), got.data());
                    for (size_t i = 0; i < got.size(); ++i) {
                        uint8_t expected = wantRgb[static_cast<size_t>(y) * got.size() + i];
                        // A 16-bit pixel keeps the top 5 bits of each channel, and reading it back
                        // fills the low 3 bits with a copy of the highest ones. A channel of 200
                        // becomes 200 | 6 = 206, while 0 and 255 come back unchanged.
                        if (bits == 16) expected = static_cast<uint8_t>((expected >> 3) << 3 | expected >> 5);
                        ASSERT_EQ(got[i], expected) << "row " << y << " byte " << i;
                    }
                }
            }
        }
    }
}

// The refusal must name both depths in its message and leave the bitmap unallocated, which the
// width of 0 shows.
TEST(DepthConversion, RefusesABitmapTooShallowForTheFile) {
    Bitmap b;
    const Status s = loadGem(filter(), (kSamples / "greys.img").string(), b, LoadOptions{4, TOP_FIRST, 4096});
    EXPECT_EQ(s.code, Error::unsupported);
    EXPECT_NE(s.message.find("8-bit pixels in a 4-bit bitmap"), std::string::npos) << s.message;
    EXPECT_EQ(b.width(), 0);
}

// ---- 1-bit conversion ---------------------------------------------------

// An 8-bit bitmap of one row holding the given levels as greys.
Bitmap greyRow(const std::vector<uint8_t> &levels, int32_t height = 1) {
    // Palette entry i is the grey of level i, so the levels can be copied in directly as pixel
    // indexes. Every row gets the same levels.
    Bitmap b;
    EXPECT_TRUE(b.allocate(static_cast<int32_t>(levels.size()), height, 8));
    std::vector<PaletteEntry> greys;
    for (int i = 0; i < 256; ++i) greys.push_back(rgb(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)));
    b.setPalette(greys);
    for (int32_t y = 0; y < height; ++y) std::copy(levels.begin(), levels.end(), b.row(y));
    return b;
}

// Each call builds its own MonoRows, so no diffusion state passes from one call to the next. The
// index is a storage row.
Bytes monoRow(const Bitmap &b, MonoOptions o, int32_t index = 0) {
    MonoRows rows(b, o);
    Bytes out(rows.rowBytes());
    rows.fill(index, out.data());
    return out;
}

TEST(Threshold, InkBelowTheLevel) {
    const Bitmap b = greyRow({0, 127, 128, 255, 63, 64, 191, 192, 200});
    // Ink is a set bit; the threshold is a share of white.
    EXPECT_EQ(monoRow(b, {50, MonoMethod::threshold}), (Bytes{0xCC, 0x00}));
    // The cut is 63.75, so 63 is ink and 64 is not, leaving only the first and fifth bits set.
    EXPECT_EQ(monoRow(b, {25, MonoMethod::threshold}), (Bytes{0x88, 0x00}));
    // The cut is 191.25, which puts 191 on the ink side and 192 on the paper side.
    EXPECT_EQ(monoRow(b, {75, MonoMethod::threshold}), (Bytes{0xEE, 0x00}));
    // At 0 nothing lies below the cut, so even black gives no ink.
    EXPECT_EQ(monoRow(b, {0, MonoMethod::threshold}), (Bytes{0x00, 0x00}));
    // At 100 the comparison is still strict: every level but 255 is ink, and pure white stays
    // paper.
    EXPECT_EQ(monoRow(b, {100, MonoMethod::threshold}), (Bytes{0xEF, 0x80}));
}

// The same picture at every depth gives the same 1-bit rows: colours are
// weighed by their luminance.
TEST(Threshold, EveryDepthGivesTheSameInk) {
    // red (luminance 76), yellow (226), blue (29), white, black, cyan (179), green (150), magenta (105), grey 0x80
    const std::vector<PaletteEntry> colours = {rgb(255, 0, 0),   rgb(255, 255, 0), rgb(0, 0, 255),
                                               kWhite,           kBlack,           rgb(0, 255, 255),
                                               rgb(0, 255, 0),   rgb(255, 0, 255), rgb(128, 128, 128)};
    // The first eight colours give 10101001. Grey 0x80 is the ninth pixel, just above the cut of
    // 127.5, so the second byte stays 0.
    const Bytes want = {0xA9, 0x00}; // red, blue, black, magenta are ink at 50 %
    Bitmap indexed;
    ASSERT_TRUE(indexed.allocate(9, 1, 8));
    indexed.setPalette(colours);
    for (int i = 0; i < 9; ++i) indexed.row(0)[i] = static_cast<uint8_t>(i);
    // Default options must behave as a threshold at 50 percent for these bytes to match.
    EXPECT_EQ(monoRow(indexed, {}), want);
    for (int32_t bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        Bitmap direct;
        ASSERT_TRUE(direct.allocate(9, 1, bits));
        const PaletteWords t = paletteWords(colours, bits);
        // The direct-colour bitmap is made from the indexed one, so both hold the same nine
        // colours and differ only in how the pixels are stored.
        convertIndexedRow(indexed.row(0), 8, 9, t, direct.row(0), bits);
        EXPECT_EQ(monoRow(direct, {}), want);
    }
}

// Counts every set bit in the bytes, including any past the width, so it equals the number of ink
// pixels only when unused bits are clear. The 64-pixel rows below fill whole bytes and have none.
int inkCount(const Bytes &rows) {
    int n = 0;
    for (uint8_t v : rows) n += __builtin_popcount(v);
    return n;
}

TEST(Dither, FlatGreysGiveTheirShareOfInk) {
    const int32_t w = 64, h = 64;
    // The expected share of ink is about 1 - level / 255: level 64 gives 0.749 and level 191 gives
    // 0.251.
    for (const auto &[level, share] : std::vector<std::pair<uint8_t, double>>{{0, 1.0}, {255, 0.0}, {128, 0.5}, {64, 0.75}, {191, 0.25}}) {
        SCOPED_TRACE(static_cast<int>(level));
        const Bitmap b = greyRow(std::vector<uint8_t>(w, level), h);
        MonoRows rows(b, {50, MonoMethod::dither});
        Bytes all;
        Bytes row(rows.rowBytes());
        for (int32_t y = 0; y < h; ++y) {
            // One MonoRows serves the whole picture, so the error left by each row reaches the
            // next one.
            rows.fill(y, row.data());
            all.insert(all.end(), row.begin(), row.end());
        }
        // The picture has 4096 pixels, so the tolerance of 0.02 allows about 81 ink pixels either
        // way.
        EXPECT_NEAR(inkCount(all) / static_cast<double>(w * h), share, 0.02);
        // A threshold would give all or nothing for these levels.
        if (level == 128) {
            EXPECT_EQ(inkCount(monoRow(b, {50, MonoMethod::threshold})), 0);
        }
    }
}

// Rows come out the same whichever order they are asked for in, and a
// bottom-first bitmap diffuses down its image like a top-first one.
TEST(Dither, RowsDoNotDependOnTheOrderTheyAreAskedFor) {
    // The fixed seed gives the same pixel bytes on every run, so a failure can be repeated.
    std::mt19937 rng(9);
    // The width is not a multiple of 8: the last byte of a row holds 5 pixels, and the 3 bits
    // after them take part in the comparison too.
    const int32_t w = 37, h = 23;
    Bitmap top, bottom;
    ASSERT_TRUE(top.allocate(w, h, 24, TOP_FIRST));
    ASSERT_TRUE(bottom.allocate(w, h, 24, BOTTOM_FIRST));
    for (int32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < static_cast<size_t>(w) * 3; ++i) top.imageRow(y)[i] = bottom.imageRow(y)[i] = static_cast<uint8_t>(rng());
    // A single MonoRows answers all requests of one pass, so a row asked for out of turn meets
    // whatever state the earlier requests left. Results are filed by picture row, not by request
    // or storage order, which makes the passes comparable.
    const auto imageRows = [&](const Bitmap &b, const std::vector<int32_t> &order) {
        MonoRows rows(b, {50, MonoMethod::dither});
        std::vector<Bytes> out(static_cast<size_t>(h), Bytes(rows.rowBytes()));
        for (int32_t y : order) rows.fill(b.storageIndex(y), out[static_cast<size_t>(y)].data());
        return out;
    };
    std::vector<int32_t> down(h), shuffled;
    for (int32_t y = 0; y < h; ++y) down[static_cast<size_t>(y)] = y;
    shuffled = down;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const auto want = imageRows(top, down);
    EXPECT_EQ(imageRows(top, shuffled), want);
    EXPECT_EQ(imageRows(bottom, down), want);
    EXPECT_EQ(imageRows(bottom, shuffled), want);
}

// ---- The invert flag of 1-bit bitmaps -----------------------------------

TEST(Invert, SetWhenPaletteEntryOneIsTheLighter) {
    // The flag reports that a set bit is the lighter colour. The comparison is strict, so two
    // equal colours leave it off. Red against yellow shows that luminance decides (76 against
    // 226), not just black and white.
    struct Case {
        PaletteEntry zero, one;
        bool invert;
    } cases[] = {
        {kWhite, kBlack, false},
        {kBlack, kWhite, true},
        {rgb(255, 0, 0), rgb(255, 255, 0), true},   // red, yellow
        {rgb(255, 255, 0), rgb(255, 0, 0), false},  // yellow, red
        {rgb(90, 90, 90), rgb(90, 90, 90), false},  // the same colour twice
    };
    for (const Case &c : cases) {
        Bitmap b;
        ASSERT_TRUE(b.allocate(12, 1, 1));
        const PaletteEntry p[2] = {c.zero, c.one};
        b.setPalette(p);
        b.row(0)[0] = 0xC3;
        b.row(0)[1] = 0xFF; // the 4 bits past the width are cleared
        MonoRows rows(b, {});
        EXPECT_TRUE(rows.passThrough());
        EXPECT_EQ(rows.inverted(), c.invert);
        Bytes row(2), ink(2);
        rows.fill(0, row.data());
        // fill leaves the stored bits alone and relies on the flag, while fillInk applies it so
        // that a set bit is ink. When inverted, 0xC3 becomes 0x3C and the second byte becomes
        // 0x00, not 0x0F, because the 4 bits past the width must be clear after the flip as well.
        rows.fillInk(0, ink.data());
        EXPECT_EQ(row, (Bytes{0xC3, 0xF0})) << "passed through as stored";
        EXPECT_EQ(ink, c.invert ? (Bytes{0x3C, 0x00}) : (Bytes{0xC3, 0xF0}));
    }
}

// A 1-bit bitmap whose set bits are white is saved so that a set bit in the
// file is black: the file shows the same picture.
TEST(Invert, SavedFilesShowTheBitmapsColours) {
    testing_support::ScratchDir dir;
    for (bool whiteIsSet : {false, true}) {
        Bitmap b;
        ASSERT_TRUE(b.allocate(16, 2, 1));
        const PaletteEntry p[2] = {whiteIsSet ? kBlack : kWhite, whiteIsSet ? kWhite : kBlack};
        b.setPalette(p);
        b.row(0)[0] = 0xF0;
        b.row(0)[1] = 0x0F;
        // The second byte of this row is not written; the check below expects it to be 0 before
        // the flip, so it relies on allocate returning cleared rows.
        b.row(1)[0] = 0x81;
        const auto file = dir.path("bw.img");
        ASSERT_TRUE(saveGem(filter(), file.string(), b).ok());
        const testing_support::LoadOutcome o = testing_support::loadImage(file);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        // With white as the set bit, the file must hold the complement of the bitmap: 0xF0 is
        // saved as 0x0F and 0x81 as 0x7E.
        const uint8_t flip = whiteIsSet ? 0xFF : 0x00;
        EXPECT_EQ(o.rows[0].bytes, (Bytes{static_cast<uint8_t>(0xF0 ^ flip), static_cast<uint8_t>(0x0F ^ flip)}));
        EXPECT_EQ(o.rows[1].bytes, (Bytes{static_cast<uint8_t>(0x81 ^ flip), flip}));
    }
}

// ---- The row services as fltSave calls them -----------------------------

class SaveServices : public testing_support::KernelChecked {
protected:
    // Returns the module's raw result code rather than a Status, and lets the caller keep the
    // SaveRows so its counters can be read after the save.
    int32_t save(Bitmap &b, SaveRows &state, const fs::path &file, int32_t threshold = 50, int32_t method = 0) {
        return saveThroughServices(filter(), b, state, file.c_str(), 1, threshold, method);
    }
};

// prepareRows once, releaseRows once, on success and on every failure.
TEST_F(SaveServices, ReleasedOnceOnEveryPath) {
    const Bitmap source = greyRow({0, 50, 100, 150, 200, 250, 255, 0, 10}, 5);
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *file;
        int32_t threshold;
        int32_t want;
    } cases[] = {
        {"success", [] {}, "ok.img", 50, FLT_SUCCESS},
        {"file cannot be created", [] {}, "missing/dir/x.img", 50, FLT_CREATE_FAILED},
        {"write fails", [] { tavFailNth(TAV_OP_WRITE, 1); }, "w.img", 50, FLT_WRITE_INCOMPLETE},
        {"output buffer allocation fails", [] { tavFailNth(TAV_OP_ALLOC, 1); }, "a.img", 50, FLT_NO_MEMORY},
        {"conversion refused", [] {}, "r.img", 101, FLT_INVALID_REQUEST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap b = greyRow({0, 50, 100, 150, 200, 250, 255, 0, 10}, 5);
        // A new state for each case starts the prepare and release counters afresh.
        SaveRows state(b);
        // Failures are armed only after the bitmap and state exist, so building them cannot use up
        // the one that is meant for the save.
        c.arrange();
        EXPECT_EQ(save(b, state, dir.path(c.file), c.threshold), c.want);
        // Clears an armed failure so it cannot reach the next case.
        tavResetControls();
        // The refused conversion, with a threshold of 101 percent, counts as a prepare too, and
        // its release must still follow.
        EXPECT_EQ(state.prepares, 1);
        EXPECT_EQ(state.releases, 1);
        EXPECT_FALSE(state.rows.has_value()) << "released state";
    }
    (void)source;
}

// getRow refuses requests that do not come from a matching prepareRows.
TEST_F(SaveServices, GetRowChecksItsRequest) {
    Bitmap b = greyRow({1, 2, 3}, 2);
    SaveRows state(b);
    // The services receive only the bitmap's record, and find the SaveRows through this pointer.
    // It has to be set before prepareRows is called.
    b.record().hostData = &state;
    int32_t rowState = 0, slot = 0;
    uint8_t *buffer = nullptr;
    const FltRowFormat *format = nullptr;
    // The row state, slot, buffer and format filled in here are what getRow expects to be handed
    // back.
    ASSERT_EQ(prepareRows(&b.record(), &rowState, 1, &slot, &buffer, 1, 50, 0, &format), FLT_SUCCESS);
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->invert, 0);
    // Levels 1, 2 and 3 are all below the cut, so the top three bits are set: 0xE0. Row 1 is the
    // last of the two, which makes the request for row 2 below the first one out of range.
    EXPECT_EQ(getRow(&b.record(), rowState, buffer, 1, 1, slot, 50, 0, format), FLT_SUCCESS);
    EXPECT_EQ(buffer[0], 0xE0);
    EXPECT_EQ(getRow(&b.record(), rowState, buffer, 2, 1, slot, 50, 0, format), FLT_INVALID_REQUEST) << "past the last row";
    EXPECT_EQ(getRow(&b.record(), rowState, buffer, -1, 1, slot, 50, 0, format), FLT_INVALID_REQUEST);
    EXPECT_EQ(getRow(&b.record(), rowState + 1, buffer, 0, 1, slot, 50, 0, format), FLT_INVALID_REQUEST);
    uint8_t other[4];
    // The buffer must be the one prepareRows handed out; another one is refused even when
    // everything else matches.
    EXPECT_EQ(getRow(&b.record(), rowState, other, 0, 1, slot, 50, 0, format), FLT_INVALID_REQUEST);
    // Release also clears the caller's buffer pointer, which is why the request after it passes
    // the local array instead.
    releaseRows(&b.record(), &rowState, &slot, &buffer, &format);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(getRow(&b.record(), rowState, other, 0, 1, slot, 50, 0, format), FLT_INVALID_REQUEST) << "after release";
    // The state is destroyed before the bitmap, so the record must not keep pointing at it.
    b.record().hostData = nullptr;
}

// A bottom-first bitmap is saved top of the image first.
TEST_F(SaveServices, BottomFirstBitmapsKeepTheirPicture) {
    Bitmap b;
    ASSERT_TRUE(b.allocate(8, 3, 1, BOTTOM_FIRST));
    // With white as 0 and black as 1 no inversion applies, so the file bytes can be compared
    // directly with those written here.
    const PaletteEntry p[2] = {kWhite, kBlack};
    b.setPalette(p);
    // imageRow counts from the top of the picture in either row order, so 0x11 is the top row
    // although it is stored last.
    b.imageRow(0)[0] = 0x11;
    b.imageRow(1)[0] = 0x22;
    b.imageRow(2)[0] = 0x44;
    ASSERT_TRUE(saveGem(filter(), dir.path("b.img").string(), b).ok());
    const testing_support::LoadOutcome o = testing_support::loadImage(dir.path("b.img"));
    ASSERT_EQ(o.rows.size(), 3u);
    EXPECT_EQ(o.rows[0].bytes, Bytes{0x11});
    EXPECT_EQ(o.rows[1].bytes, Bytes{0x22});
    EXPECT_EQ(o.rows[2].bytes, Bytes{0x44});
    Bitmap back;
    ASSERT_TRUE(loadGem(filter(), dir.path("b.img").string(), back, LoadOptions{1, BOTTOM_FIRST, 4096}).ok());
    EXPECT_EQ(rowBytes(back, 0), Bytes{0x44}) << "storage row 0 is the bottom";
}

// ---- Messages and the module loader -------------------------------------

TEST(Messages, EveryResultCodeHasItsOwnText) {
    const int32_t codes[] = {FLT_ROW_OVERRUN,      FLT_NO_MEMORY,        FLT_WRITE_INCOMPLETE, FLT_HEADER_SHORT,
                             FLT_WRONG_FORMAT,     FLT_OPEN_FAILED,      FLT_CREATE_FAILED,    FLT_BITS_UNSUPPORTED,
                             FLT_FILE_TRUNCATED,   FLT_INVALID_REQUEST,  FLT_SIZE_UNSUPPORTED};
    // A set drops duplicates, so its size matches the number of codes only if no two share a text.
    std::set<std::string> texts;
    for (int32_t c : codes) {
        const std::string t = resultText(c);
        EXPECT_NE(t, "unknown error") << c;
        texts.insert(t);
    }
    EXPECT_EQ(texts.size(), std::size(codes));
    // A code outside the table falls back to the generic text, which the loop above rules out for
    // the listed codes.
    EXPECT_STREQ(resultText(-1234), "unknown error");
    EXPECT_EQ(Status::fromCode(FLT_WRONG_FORMAT, "x.img").message, "x.img: not a GEM image");
}

TEST(Loader, ErrorsNameThePath) {
    std::string error;
    EXPECT_EQ(FilterModule::open("/no/such/libgemimg.so", error), nullptr);
    EXPECT_NE(error.find("/no/such/libgemimg.so"), std::string::npos) << error;
    // This path must fail for a different reason: the message has to name fltNotify as well as the
    // path, so a missing entry point can be told from a missing file.
    EXPECT_EQ(FilterModule::open(TAVCORE_PATH, error), nullptr);
    EXPECT_NE(error.find(TAVCORE_PATH), std::string::npos) << error;
    EXPECT_NE(error.find("fltNotify"), std::string::npos) << error;
    const auto m = FilterModule::open(GEMIMG_MODULE_PATH, error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_EQ(m->path(), GEMIMG_MODULE_PATH);
}

} // namespace
