/*
 * Saves generated one-bit pictures to a file, loads them back and expects the same size and the
 * same row bytes. A SaveHost supplies the rows to the save, and loadImage collects what the load
 * delivers. The widths sit around byte boundaries and larger limits, the heights include an empty
 * picture, and each size runs plain and inverted. Blocks and handles are counted once, after all
 * the pictures.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/files.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

using namespace testing_support;

namespace {

// Rows that mix noise, solid runs and repeated patterns.
std::vector<Bytes> randomRows(std::mt19937 &rng, int32_t width, int32_t height) {
    // One bit per pixel, rounded up to whole bytes: width 9 takes 2 bytes.
    const size_t bytes = (static_cast<size_t>(width) + 7) / 8;
    std::vector<Bytes> rows(static_cast<size_t>(height), Bytes(bytes));
    for (auto &row : rows) {
        size_t i = 0;
        while (i < bytes) {
            // Three stretches in four are at most 6 bytes long, the others up to 400, and each is
            // cut to what is left of the row.
            const size_t len = std::min<size_t>(bytes - i, 1 + rng() % (rng() % 4 ? 6 : 400));
            const unsigned kind = rng() % 4;
            const auto v = static_cast<uint8_t>(kind == 0 ? 0x00 : kind == 1 ? 0xFF : rng());
            for (size_t k = 0; k < len; ++k) row[i + k] = kind == 3 ? static_cast<uint8_t>(rng()) : v;
            i += len;
        }
    }
    return rows;
}

TEST(RoundTrip, SavedImagesLoadBackToTheSameRows) {
    std::mt19937 rng(2024);
    const int32_t widths[] = {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 1015, 1016, 1017, 2039, 2040, 2041,
                              2047, 2049, 4095, 4097, 4960, 4999, 5000};
    const int32_t heights[] = {0, 1, 37};
    ScratchDir dir;
    for (int32_t width : widths) {
        for (int32_t height : heights) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + (invert ? " inverted" : ""));
                SaveHost host;
                host.rows = randomRows(rng, width, height);
                host.invert = invert;
                const auto file = dir.path("rt.img");
                ASSERT_EQ(saveWith(host, file, width, height, TOP_FIRST, 600), FLT_SUCCESS);
                const LoadOutcome o = loadImage(file);
                ASSERT_EQ(o.loadResult, FLT_SUCCESS);
                EXPECT_EQ(o.info.width, width);
                EXPECT_EQ(o.info.height, height);
                EXPECT_EQ(o.info.xResolution, 605) << "600 dpi is 42 microns, read back as 605 dpi";
                ASSERT_EQ(o.rows.size(), static_cast<size_t>(height));
                for (int32_t r = 0; r < height; ++r) {
                    Bytes want = host.rows[static_cast<size_t>(r)];
                    if (invert)
                        for (auto &v : want) v = static_cast<uint8_t>(~v);
                    // Whole bytes are compared, so the unused bits after the last pixel must
                    // survive the trip as well, inverted along with the rest when the host asks
                    // for it.
                    ASSERT_EQ(o.rows[static_cast<size_t>(r)].bytes, want) << "row " << r;
                }
            }
        }
    }
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
}

} // namespace
