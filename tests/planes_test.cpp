/*
 * Checks the merging of separate bit planes into packed rows, and the palettes that turn pixel
 * values into colours. Hand-written lines pin the bit order, then random lines are merged at many
 * widths and compared with a slow reference that picks out one pixel at a time. Both go through
 * one helper that watches for missing and surplus bytes. The palette tests refill a single palette
 * object per test and compare whole tables or chosen entries.
 */
#include "img/reader/planes.h"

#include <gtest/gtest.h>

#include <random>

#include "support/files.h"

using testing_support::Bytes;

namespace {

// Pixel x of a decoded line, bit by bit as the format defines it.
unsigned referencePixel(const Bytes &line, uint32_t planes, uint32_t width, uint32_t x) {
    // Each plane is padded to whole bytes and the planes follow one another: at width 10 the
    // stride is 2, so plane 3 starts at byte 6.
    const size_t stride = (width + 7) / 8;
    unsigned v = 0;
    // Plane p supplies bit p of the value, and the leftmost pixel is the high bit of its byte.
    // Pixel 9 is found in byte 1 of each plane, shifted down by 6.
    for (uint32_t p = 0; p < planes; ++p)
        v |= ((line[p * stride + x / 8] >> (7 - x % 8)) & 1u) << p;
    return v;
}

Bytes merge(uint32_t planes, const Bytes &line, uint32_t width) {
    // Poisoned output shows bytes the merge forgot; a guard shows overflow.
    const size_t rowBytes = gemimg::rowBytesFor(gemimg::indexBitsFor(planes), width);
    Bytes row(rowBytes + 8, 0xEE);
    gemimg::mergePlanes(planes, line.data(), width, row.data());
    for (size_t i = rowBytes; i < row.size(); ++i) EXPECT_EQ(row[i], 0xEE) << "wrote past the row at " << i;
    row.resize(rowBytes);
    return row;
}

// One decoded line, plane after plane, with the packed row it must become. Below eight planes a
// row byte holds two pixels, with the left one in the high half.
struct MergeCase {
    const char *name;
    uint32_t planes;
    uint32_t width;
    Bytes line;
    Bytes row;
};

// In TwoPlanesAsFourBits, 0x0F gives bit 0 and 0x33 gives bit 1, so the pixels are 0, 0, 2, 2, 1,
// 1, 3, 3 and pack to 00 22 11 33.
const MergeCase kMergeCases[] = {
    {"FourPlanesFirstPlaneIsBitZero", 4, 16, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, Bytes(8, 0x11)},
    {"FourPlanesLastPlaneIsBitThree", 4, 16, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, Bytes(8, 0x88)},
    {"FourPlanesWidthTenPadsPlanes", 4, 10, {0x80, 0, 0, 0, 0, 0, 0, 0}, {0x10, 0, 0, 0, 0}},
    {"FourPlanesOddWidthLowHalfZero", 4, 3, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xF0}},
    {"FourPlanesLiteralRecordExample", 4, 10, {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}, {0x11, 0x11, 0x11, 0x11, 0x11}},
    {"EightPlanesPlaneZeroIsBitZero", 8, 10, [] { Bytes b(16); b[0] = 0x80; return b; }(), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"EightPlanesPlaneSevenIsBitSeven", 8, 10, [] { Bytes b(16); b[14] = 0x40; return b; }(), {0, 128, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"EightPlanesAllSet", 8, 3, Bytes(8, 0xFF), {255, 255, 255}},
    {"TwoPlanesAsFourBits", 2, 8, {0x0F, 0x33}, {0x00, 0x22, 0x11, 0x33}},
    {"TwoPlanesOddWidth", 2, 3, {0xE0, 0xA0}, {0x31, 0x30}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MergeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, Merges) {
    const MergeCase &c = GetParam();
    // mergePlanes gets a bare pointer without a length, so a line of the wrong size must end the
    // test before the merge reads it.
    ASSERT_EQ(gemimg::lineBytesFor(c.planes, c.width), c.line.size());
    EXPECT_EQ(merge(c.planes, c.line, c.width), c.row);
}

INSTANTIATE_TEST_SUITE_P(Planes, MergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Random lines at many widths agree with the bit-by-bit definition, whatever
// the padding bits past the width hold.
TEST(Planes, MergeMatchesTheBitDefinition) {
    // The fixed seed makes a failing width and pixel come back on the next run.
    std::mt19937 rng(42);
    std::vector<uint32_t> widths;
    for (uint32_t width = 1; width <= 70; ++width) widths.push_back(width);
    // Past 128 pixels the merge takes sixteen columns at a time.
    for (uint32_t width : {127u, 128u, 129u, 255u, 256u, 300u, 1000u}) widths.push_back(width);
    for (uint32_t planes : {2u, 4u, 8u}) {
        for (uint32_t width : widths) {
            Bytes line(gemimg::lineBytesFor(planes, width));
            for (auto &b : line) b = static_cast<uint8_t>(rng());
            const Bytes row = merge(planes, line, width);
            for (uint32_t x = 0; x < width; ++x) {
                // Even x sits in the high half of its byte, odd x in the low half: pixel 5 is
                // row[2] & 15.
                const unsigned got = planes == 8 ? row[x] : (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                ASSERT_EQ(got, referencePixel(line, planes, width, x)) << "planes " << planes << " width " << width << " x " << x;
            }
            // At odd widths the last low half belongs to no pixel, so the loop above can't see it.
            // It must be zero even when the padding bits of the line are set.
            if (planes != 8 && width % 2) {
                EXPECT_EQ(row.back() & 0x0F, 0) << "width " << width;
            }
        }
    }
}

TEST(Planes, LineLengths) {
    EXPECT_EQ(gemimg::lineBytesFor(1, 0), 0u);
    EXPECT_EQ(gemimg::lineBytesFor(1, 9), 2u);
    EXPECT_EQ(gemimg::lineBytesFor(4, 10), 8u);
    EXPECT_EQ(gemimg::lineBytesFor(8, 10), 16u);
    // The widest 16-bit width takes 8192 bytes per plane, and eight of them make 65536, one more
    // than 16 bits can hold.
    EXPECT_EQ(gemimg::lineBytesFor(8, 65535), 65536u);
}

struct Rgb {
    int r, g, b;
};

TEST(Palettes, FixedTables) {
    gemimg::Palette palette;
    // Taken once and read after every build, so the builders must fill the entries in place.
    const gemimg::Rgb *p = palette.entries;
    gemimg::buildPalette(1, palette);
    ASSERT_EQ(palette.size, 2u);
    EXPECT_EQ(p[0].r, 255) << "a clear bit is white";
    EXPECT_EQ(p[1].g, 0) << "a set bit is black";

    gemimg::buildPalette(4, palette);
    ASSERT_EQ(palette.size, 16u);
    // Indexed by pixel value with plane 0 as the lowest bit: value 1 is red, value 15 black.
    const Rgb gem16[16] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0}, {0, 0, 255},  {255, 0, 255},
                           {0, 255, 255},   {170, 170, 170}, {85, 85, 85}, {170, 0, 0}, {0, 170, 0}, {170, 170, 0},
                           {0, 0, 170},     {170, 0, 170},   {0, 170, 170}, {0, 0, 0}};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p[i].r, gem16[i].r) << i;
        EXPECT_EQ(p[i].g, gem16[i].g) << i;
        EXPECT_EQ(p[i].b, gem16[i].b) << i;
    }

    // Eight planes: the Atari 256-colour default palette, at the joints of
    // its parts (ST colours, grey ramp, the colour wheel's four levels, the
    // last two entries).
    gemimg::buildPalette(8, palette);
    ASSERT_EQ(palette.size, 256u);
    // Pairs of palette index and colour as 0xRRGGBB. Entry 187, 0xBA1100, is red 186, green 17 and
    // blue 0.
    const std::pair<int, uint32_t> atari[] = {
        {0, 0xFFFFFF},   {1, 0xFF0000},   {7, 0xBBBBBB},   {8, 0x888888},   {15, 0x000000}, {16, 0xFFFFFF},
        {17, 0xEDEDED},  {31, 0x000000},  {32, 0xFF0000},  {33, 0xFF0011},  {47, 0xFF00FF}, {77, 0x00FFFF},
        {121, 0xFF1100}, {122, 0xBA0000}, {187, 0xBA1100}, {188, 0x770000}, {229, 0x771100}, {230, 0x440000},
        {253, 0x441100}, {254, 0xFFFFFF}, {255, 0x000000}};
    for (auto [index, rgb] : atari) {
        EXPECT_EQ(p[index].r, static_cast<int>(rgb >> 16)) << index;
        EXPECT_EQ(p[index].g, static_cast<int>(rgb >> 8 & 0xFF)) << index;
        EXPECT_EQ(p[index].b, static_cast<int>(rgb & 0xFF)) << index;
    }

    // The filter's 8-plane greys: 255 minus the value with its bits mirrored.
    gemimg::buildMirroredGreyPalette(palette);
    ASSERT_EQ(palette.size, 256u);
    // Value 2 is 00000010, mirrored 01000000 or 64, and 255 - 64 gives 191.
    const std::pair<int, int> greys[] = {{0, 255}, {1, 127}, {2, 191}, {128, 254}, {255, 0}};
    for (auto [index, level] : greys) {
        EXPECT_EQ(p[index].r, level) << index;
        EXPECT_EQ(p[index].g, level);
        EXPECT_EQ(p[index].b, level);
    }
}

TEST(Palettes, GreyLevelsRunFromWhiteToBlack) {
    gemimg::Palette palette;
    for (uint32_t planes : {4u, 8u}) {
        SCOPED_TRACE(planes);
        gemimg::buildGreyPalette(planes, palette);
        ASSERT_EQ(palette.size, 1u << planes);
        // Sixteen levels span 0 to 255 in fifteen steps of 17, 256 levels in steps of 1, so the
        // highest value lands exactly on 0.
        const int step = planes == 4 ? 17 : 1;
        for (uint32_t v = 0; v < palette.size; ++v) {
            const int level = 255 - step * static_cast<int>(v);
            ASSERT_EQ(palette.entries[v].r, level) << v;
            ASSERT_EQ(palette.entries[v].g, level) << v;
            ASSERT_EQ(palette.entries[v].b, level) << v;
        }
    }
}

// Levels of 0 to 1000 scale to 0 to 255, rounded to nearest: 500 gives 127.5 and becomes 128, 2
// gives 0.51 and becomes 1. Anything above 1000 is held at 255.
TEST(Palettes, XimgLevels) {
    EXPECT_EQ(gemimg::ximgLevel(0), 0);
    EXPECT_EQ(gemimg::ximgLevel(1000), 255);
    EXPECT_EQ(gemimg::ximgLevel(500), 128);
    EXPECT_EQ(gemimg::ximgLevel(2), 1);
    EXPECT_EQ(gemimg::ximgLevel(1001), 255);
    EXPECT_EQ(gemimg::ximgLevel(65535), 255);
    // Three big-endian words make one entry: 1000, 500 and 65535 for red, green and blue.
    const uint8_t words[6] = {0x03, 0xE8, 0x01, 0xF4, 0xFF, 0xFF};
    gemimg::Rgb e;
    gemimg::paletteFromXimg(words, 1, &e);
    EXPECT_EQ(e.r, 255);
    EXPECT_EQ(e.g, 128);
    EXPECT_EQ(e.b, 255);
}

} // namespace

namespace {

// Rows wide enough for merges that take many columns at a time, with widths
// on either side of their steps, against the bit-by-bit definition.
TEST(Planes, WideRowsMatchTheBitDefinition) {
    std::mt19937 rng(43);
    for (uint32_t planes : {4u, 8u}) {
        // A width of 128 fills 16 bytes per plane, while 129 needs a seventeenth for a single
        // pixel, so leftovers after a wide step are exercised too.
        for (uint32_t width : {127u, 128u, 129u, 135u, 136u, 255u, 256u, 257u, 383u, 640u, 1024u, 1031u, 4999u}) {
            Bytes line(gemimg::lineBytesFor(planes, width));
            for (auto &b : line) b = static_cast<uint8_t>(rng());
            const Bytes row = merge(planes, line, width);
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned got = planes == 8 ? row[x] : (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                ASSERT_EQ(got, referencePixel(line, planes, width, x)) << "planes " << planes << " width " << width << " x " << x;
            }
        }
    }
}

} // namespace
