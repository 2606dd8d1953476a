// fltSave at 4 and 8 bits through the host's row services: indexed
// bitmaps of every depth that fits come back from the file with their
// indexes and palette; depths the services cannot deliver are refused.
#include <gtest/gtest.h>

#include <random>

#include "support/files.h"
#include "support/kernel_check.h"
#include "tavcore/tavcore.h"
#include "cli/image/bitmap.h"
#include "fixtures/filter_host.h"
#include "fixtures/filter_files.h"
#include "host_module.h"
#include "cli/image/pixels.h"

using namespace image;
using namespace cli;
using namespace filter_host;
using host_tests::filter;
namespace fs = std::filesystem;

namespace {


// An indexed bitmap of random indexes and a palette of 2^bits colours.
Bitmap indexedBitmap(int32_t bits, int32_t width, int32_t height, int32_t view, uint32_t seed) {
    std::mt19937 rng(seed);
    Bitmap b;
    EXPECT_TRUE(b.allocate(width, height, bits, view));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t v = static_cast<uint32_t>(rng()) & ((1u << bits) - 1);
            uint8_t *row = b.row(y);
            const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(bits);
            row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - bits - bit % 8));
        }
    std::vector<PaletteEntry> palette(size_t{1} << bits);
    for (PaletteEntry &e : palette)
        e = PaletteEntry{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0};
    b.setPalette(palette);
    b.setResolution(300, 300);
    return b;
}

class ColourServices : public testing_support::KernelChecked {
protected:
    int32_t save(Bitmap &b, SaveRows &state, const fs::path &file, int32_t bits) {
        return saveThroughServices(filter(), b, state, file.c_str(), bits);
    }
};

TEST_F(ColourServices, IndexedBitmapsComeBackFromTheFile) {
    const struct {
        int32_t bitmapBits, fileBits, view;
    } cases[] = {{4, 4, TOP_FIRST}, {1, 4, TOP_FIRST}, {8, 8, TOP_FIRST}, {4, 8, BOTTOM_FIRST}, {1, 8, BOTTOM_FIRST}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bitmapBits) + "-bit bitmap as " + std::to_string(c.fileBits) + " planes");
        Bitmap b = indexedBitmap(c.bitmapBits, 61, 17, c.view, static_cast<uint32_t>(c.bitmapBits * 10 + c.fileBits));
        SaveRows state(b);
        const auto file = dir.path("t.img");
        ASSERT_EQ(save(b, state, file, c.fileBits), FLT_SUCCESS);
        EXPECT_EQ(state.prepares, 1);
        EXPECT_EQ(state.releases, 1);

        Bitmap back;
        ASSERT_TRUE(loadGem(filter(), file.string(), back, LoadOptions{8, TOP_FIRST}).ok());
        FileInfoRecord info{};
        ASSERT_TRUE(probeGem(filter(), file.string(), info).ok());
        EXPECT_EQ(info.bitsPerPixel, c.fileBits);
        const auto header = readGemHeader(file.string());
        ASSERT_TRUE(header.has_value());
        EXPECT_STREQ(header->kind, "XIMG");
        EXPECT_EQ(header->planes, static_cast<uint32_t>(c.fileBits));
        ASSERT_EQ(back.width(), 61);
        ASSERT_EQ(back.height(), 17);
        for (int32_t y = 0; y < 17; ++y)
            for (int32_t x = 0; x < 61; ++x)
                ASSERT_EQ(indexAt(back.imageRow(y), 8, x), indexAt(b.imageRow(y), c.bitmapBits, x))
                    << "pixel " << x << ", row " << y;
        // The bitmap's palette, then black.
        ASSERT_EQ(back.palette().size(), size_t{1} << c.fileBits);
        for (size_t i = 0; i < back.palette().size(); ++i) {
            const PaletteEntry want = i < b.palette().size() ? b.palette()[i] : PaletteEntry{};
            EXPECT_EQ(back.palette()[i].red, want.red) << i;
            EXPECT_EQ(back.palette()[i].green, want.green) << i;
            EXPECT_EQ(back.palette()[i].blue, want.blue) << i;
        }
    }
}

// The services deliver indexes only where they fit the depth asked for.
TEST_F(ColourServices, DepthsTheServicesCannotDeliverAreRefused) {
    const struct {
        int32_t bitmapBits, fileBits;
    } cases[] = {{8, 4}, {24, 8}, {24, 4}, {16, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bitmapBits) + "-bit bitmap as " + std::to_string(c.fileBits) + " planes");
        Bitmap b;
        ASSERT_TRUE(b.allocate(8, 2, c.bitmapBits));
        SaveRows state(b);
        const auto file = dir.path("r.img");
        EXPECT_EQ(save(b, state, file, c.fileBits), FLT_BITS_UNSUPPORTED);
        EXPECT_EQ(state.prepares, 1);
        EXPECT_EQ(state.releases, 1);
        EXPECT_FALSE(fs::exists(file));
    }
    // Asked directly for a depth the filter never asks for.
    Bitmap b = indexedBitmap(4, 8, 2, TOP_FIRST, 1);
    SaveRows state(b);
    b.record().hostData = &state;
    int32_t rowState = 0, slot = 0;
    uint8_t *buffer = nullptr;
    const FltRowFormat *format = nullptr;
    EXPECT_EQ(prepareRows(&b.record(), &rowState, 2, &slot, &buffer, 1, 50, 0, &format), FLT_BITS_UNSUPPORTED);
    EXPECT_EQ(prepareRows(&b.record(), &rowState, 24, &slot, &buffer, 1, 50, 0, &format), FLT_BITS_UNSUPPORTED);
    releaseRows(&b.record(), &rowState, &slot, &buffer, &format);
    b.record().hostData = nullptr;
}

} // namespace
