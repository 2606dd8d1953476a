/*
 * Checks what the filter's info entry reports about an image and which headers it refuses.
 * probeBytes does the common work: it writes the bytes to a scratch file, opens it, probes through
 * the handle and returns the result with the record, which is filled with 0x5A beforehand so that
 * a refusal can be shown to leave it alone. The last tests call the filter directly to look at
 * handles, call counts and the notify entry.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/files.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

using namespace testing_support;

namespace {

struct Probed {
    int32_t result;
    FileInfoRecord info;
};

// Probes bytes written to a file, through a handle the test opens, as a host does.
Probed probeBytes(const Bytes &bytes) {
    ScratchDir dir;
    const auto file = dir.write("probe.img", bytes);
    const int32_t handle = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    // Not an ASSERT, since a failing one returns without a value and this function has to return a
    // Probed.
    EXPECT_GE(handle, 0);
    Probed p;
    std::memset(&p.info, 0x5A, sizeof p.info); // shows any field written on failure
    ProbeRecord probe{0, handle, &p.info};
    p.result = filter().info(&probe);
    tavClose(handle);
    return p;
}

// An eight-word header is 16 bytes, so the default tail makes 20.
Bytes withTail(Bytes b, size_t tail = 4) {
    b.insert(b.end(), tail, 0);
    return b;
}

TEST(Probe, DescribesTheImage) {
    const Probed p = probeBytes(withTail(header({1, 8, 1, 2, 85, 85, 256, 64})));
    ASSERT_EQ(p.result, FLT_SUCCESS);
    EXPECT_EQ(p.info.formatId, IMG_FORMAT_ID);
    EXPECT_EQ(p.info.width, 256);
    EXPECT_EQ(p.info.height, 64);
    EXPECT_EQ(p.info.bitsPerPixel, 1);
    // 256 one-bit pixels are 32 bytes, times 64 rows.
    EXPECT_EQ(p.info.sizeBytes, 2048);
    EXPECT_EQ(p.info.xResolution, 299);
    EXPECT_EQ(p.info.yResolution, 299);
    EXPECT_STREQ(p.info.compression, "Run Length");
}

struct HeaderCase {
    const char *name;
    Bytes bytes;
    int32_t result;
};

// Words are stored high byte first, so setting byte 0, 2 or 4 to 1 adds 256 to the version, header
// length or plane count; a reader of the low byte alone would accept it. The index must lie inside
// b.
Bytes patched(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

// Defined ahead of kHeaderCases, whose initialiser copies from it and from kXimg; variables in one
// file are initialised in order.
const Bytes kPlain = withTail(header({1, 8, 1, 1, 85, 85, 16, 2}));

const Bytes kXimg = ximgImage({1, 0, 1, 1, 85, 85, 8, 1}, {1000, 1000, 1000, 0, 0, 0}, {0x81});

// Sixteen bytes, the eight header words, divide the two refusals: 15 or fewer are too short, while
// a longer file with a bad word is the wrong format. Image data is not needed, so 19 bytes pass.
const HeaderCase kHeaderCases[] = {
    {"Plain", kPlain, FLT_SUCCESS},
    {"NineWords", withTail(header({1, 9, 1, 1, 85, 85, 16, 2})), FLT_SUCCESS},
    {"FourPlanes", withTail(header({1, 8, 4, 1, 85, 85, 16, 2})), FLT_SUCCESS},
    {"EightPlanes", withTail(header({1, 8, 8, 1, 85, 85, 16, 2})), FLT_SUCCESS},
    {"ExactlyTwentyBytes", Bytes(kPlain.begin(), kPlain.begin() + 20), FLT_SUCCESS},
    {"TenWords", withTail(header({1, 10, 1, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"SevenWords", withTail(header({1, 7, 1, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"TwoPlanes", withTail(header({1, 8, 2, 1, 85, 85, 16, 2})), FLT_SUCCESS},
    {"ThreePlanes", withTail(header({1, 8, 3, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"SixteenPlanes", withTail(header({1, 8, 16, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"TwentyFourPlanes", withTail(header({1, 8, 24, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"VersionTwo", withTail(header({2, 8, 1, 1, 85, 85, 16, 2})), FLT_SUCCESS},
    {"VersionThree", withTail(header({3, 8, 1, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"VersionZero", withTail(header({0, 8, 1, 1, 85, 85, 16, 2})), FLT_WRONG_FORMAT},
    {"VersionHighByte", patched(kPlain, 0, 1), FLT_WRONG_FORMAT},
    {"HeaderLengthHighByte", patched(kPlain, 2, 1), FLT_WRONG_FORMAT},
    {"PlanesHighByte", patched(kPlain, 4, 1), FLT_WRONG_FORMAT},
    {"NotAnImage", Bytes(64, 'x'), FLT_WRONG_FORMAT},
    {"OnlyTheHeaderOfAnEmptyImage", header({1, 8, 1, 1, 85, 85, 16, 0}), FLT_SUCCESS},
    {"NineteenBytes", Bytes(kPlain.begin(), kPlain.begin() + 19), FLT_SUCCESS},
    {"FifteenBytes", Bytes(kPlain.begin(), kPlain.begin() + 15), FLT_HEADER_SHORT},
    {"OneByte", {0x00}, FLT_HEADER_SHORT},
    {"XimgCutBeforeItsColourModel", Bytes(kXimg.begin(), kXimg.begin() + 21), FLT_WRONG_FORMAT},
    {"Empty", {}, FLT_HEADER_SHORT},
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, AcceptsOrRefuses) {
    const Probed p = probeBytes(GetParam().bytes);
    EXPECT_EQ(p.result, GetParam().result);
    if (p.result != FLT_SUCCESS) {
        FileInfoRecord untouched;
        std::memset(&untouched, 0x5A, sizeof untouched);
        EXPECT_EQ(std::memcmp(&p.info, &untouched, sizeof untouched), 0) << "the record was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Probe, HeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Probe, Resolutions) {
    // The pixel size in microns becomes dots per inch as 25400 divided by it, rounded: 85 gives
    // 298.8, so 299. A size of 0 falls back to 150, and 50801 gives just under a half, so 0.
    const std::pair<uint16_t, int32_t> cases[] = {{254, 100}, {1, 25400}, {0, 150}, {50801, 0}, {65535, 0},
                                                  {85, 299}, {353, 72}, {169, 150}};
    for (auto [microns, dpi] : cases) {
        const Probed p = probeBytes(withTail(header({1, 8, 1, 1, microns, 127, 8, 1})));
        ASSERT_EQ(p.result, FLT_SUCCESS);
        EXPECT_EQ(p.info.xResolution, dpi) << microns << " microns";
        EXPECT_EQ(p.info.yResolution, 200) << "the two resolutions are independent";
    }
}

TEST(Probe, ImageSize) {
    // Rows are rounded up to 4 bytes in this size: 33 one-bit pixels take 8, so two rows make 16.
    // At 8 planes and 65535 x 65535 the product is 4294901760, which does not fit and is held at
    // INT32_MAX; 4 planes still fit.
    struct {
        uint16_t planes, width, height;
        int32_t size;
    } cases[] = {
        {1, 0, 10, 0}, {1, 1, 1, 4}, {1, 33, 2, 16}, {4, 9, 3, 24}, {8, 5, 1, 8},
        {8, 65535, 65535, INT32_MAX}, {4, 65535, 65535, 2147450880}, {1, 65535, 65535, 536862720},
    };
    for (const auto &c : cases) {
        const Probed p = probeBytes(withTail(header({1, 8, c.planes, 1, 85, 85, c.width, c.height})));
        ASSERT_EQ(p.result, FLT_SUCCESS);
        EXPECT_EQ(p.info.sizeBytes, c.size) << c.planes << " planes " << c.width << " x " << c.height;
    }
}

TEST(Probe, LeavesTheHandleOpenAndAllocatesNothing) {
    ScratchDir dir;
    const auto file = dir.write("p.img", kPlain);
    const int32_t handle = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    // Reset after the open, so the counts asserted below cover the two probes alone.
    tavResetControls();
    const int64_t handles = tavLiveHandles();
    FileInfoRecord info{};
    ProbeRecord probe{0, handle, &info};
    // A second probe of the same handle starts again at offset 0.
    ASSERT_EQ(filter().info(&probe), FLT_SUCCESS);
    ASSERT_EQ(filter().info(&probe), FLT_SUCCESS);
    EXPECT_EQ(tavLiveHandles(), handles);
    EXPECT_EQ(tavCallCount(TAV_OP_ALLOC), 0);
    EXPECT_EQ(tavCallCount(TAV_OP_OPEN), 0);
    tavClose(handle);
}

TEST(Probe, NotifyHookSaysYesToEverything) {
    // Both pointers are null and reason 99 lies outside the run 0 to 3, yet the answer stays 1.
    for (uint32_t reason : {0u, 1u, 2u, 3u, 99u}) EXPECT_EQ(filter().notify(nullptr, reason, nullptr), 1);
}

} // namespace
