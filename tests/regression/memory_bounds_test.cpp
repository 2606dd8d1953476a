// A load holds at most its input block and two line buffers of
// 4 × max(file width, bitmap width) + 16 bytes through the kernel, whatever
// the header claims; fltInfo allocates nothing.

#include <gtest/gtest.h>

#include <algorithm>

#include "checks/load_check.h"
#include "checks/seeds.h"
#include "support/files.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

using namespace gemimg_checks;
using testing_support::filter;

namespace {

struct Hostile {
    const char *name;
    Bytes file;
};

// Takes the left side by value, so the append works on a copy and a header can be joined to
// several pieces in a row.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Overwrites bytes 2 and 3, the header length in words with the high byte first, and leaves the
// file's real size alone. With 0xFFFF the header claims 131,070 bytes, far more than the file
// holds.
Bytes withHeaderWords(Bytes file, uint16_t words) {
    file[2] = static_cast<uint8_t>(words >> 8);
    file[3] = static_cast<uint8_t>(words);
    return file;
}

// Files whose headers claim huge pictures over a few bytes of data, 4,002 at most after the
// header. The claims go to the 16-bit limit, so a load that sized its buffers by any of them would
// pass the bound.
std::vector<Hostile> hostileFiles() {
    const Bytes lines = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xA5, 0x7F, 0x80, 0xFF, 0x01};
    return {
        {"width 65535, 1 plane", gemHeader(8, 1, 1, 65535, 65535) + lines},
        {"width 65535, 4 planes", gemHeader(8, 4, 1, 65535, 3) + lines},
        {"width 65535, 8 planes", gemHeader(8, 8, 1, 65535, 3) + lines},
        {"pattern length 65535", gemHeader(8, 1, 65535, 65535, 2) + Bytes{0x00, 0x01} + Bytes(4000, 0x5A)},
        {"pattern length 65535, 8 planes", gemHeader(8, 8, 65535, 65535, 2) + Bytes{0x00, 0x08} + Bytes(4000, 0x5A)},
        {"header length 0xFFFF", withHeaderWords(gemHeader(8, 8, 1, 65535, 65535), 0xFFFF) + lines},
        {"header length 0", withHeaderWords(gemHeader(8, 1, 1, 65535, 65535), 0) + lines},
        {"XIMG with a full palette", ximgHeader(8, 1, 65535, 2, [](int, int) { return uint16_t{65535}; }) + lines},
    };
}

struct Probed {
    int32_t result;
    FileInfoRecord info;
};

// Runs fltInfo alone on an open handle. The controls are reset after the open, so the allocation
// count and the peak belong to the info call and not to earlier work.
Probed probe(const std::filesystem::path &file) {
    Probed p{0, {}};
    const int32_t handle = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    ProbeRecord record{0, handle, &p.info};
    tavResetControls();
    p.result = filter().info(&record);
    EXPECT_EQ(tavCallCount(TAV_OP_ALLOC), 0) << "fltInfo allocated";
    EXPECT_EQ(tavPeakBytes(), 0);
    tavClose(handle);
    return p;
}

// Counts rows through hostData, which must point to an int32_t that outlives the load.
int32_t countRows(FileInfoRecord *, BitmapRecord *bitmap, uint8_t *, int32_t, int32_t, int32_t, int32_t) {
    ++*static_cast<int32_t *>(bitmap->hostData);
    return FLT_SUCCESS;
}

TEST(MemoryBounds, PeakOfALoadWhateverTheHeaderSays) {
    testing_support::ScratchDir dir;
    for (const Hostile &h : hostileFiles()) {
        const auto file = dir.write("hostile.img", h.file);
        Probed p = probe(file);
        if (p.result != FLT_SUCCESS) {
            // A host may still hand over a stale description of the file.
            p.info.formatId = IMG_FORMAT_ID;
            // Header words are stored high byte first. Byte 5 is the low half of the plane count,
            // enough for these depths; the width bytes 0xFF and 0xFF give 0xFF << 8 | 0xFF =
            // 65535.
            p.info.bitsPerPixel = h.file[5];
            p.info.width = h.file[12] << 8 | h.file[13];
            p.info.height = h.file[14] << 8 | h.file[15];
        }
        for (int32_t readBufferSize : {1, 16, 4096, 65536}) {
            // 100000 is wider than a 16-bit header can say, so there the bitmap's width decides
            // the bound: two lines of 4 × 100000 + 16 = 400,016 bytes, besides the input block.
            for (int32_t bitmapWidth : {p.info.width, 0, 65535, 100000}) {
                SCOPED_TRACE(std::string(h.name) + ", buffer " + std::to_string(readBufferSize) + ", bitmap width " +
                             std::to_string(bitmapWidth));
                int32_t rows = 0;
                BitmapRecord bitmap{};
                bitmap.width = bitmapWidth;
                bitmap.height = p.info.height;
                bitmap.bitsPerPixel = 24;
                bitmap.hostData = &rows;
                LoadRecord load{file.c_str(), &bitmap, countRows, 0, readBufferSize, &p.info};
                // Without this reset the peak of an earlier, larger load would be measured again.
                tavResetControls();
                const int32_t result = filter().load(&load);
                EXPECT_NE(result, FLT_SUCCESS);
                // A peak of zero would meet the upper bound without proving anything.
                EXPECT_GT(tavPeakBytes(), 0) << "the load allocated nothing through the kernel";
                EXPECT_LE(tavPeakBytes(), loadMemoryBound(readBufferSize, p.info.width, p.info.height, bitmapWidth));
                // These loads end in an error, so this checks that the failure path frees its
                // buffers and closes its file.
                EXPECT_EQ(tavLiveAllocations(), 0);
                EXPECT_EQ(tavLiveHandles(), 0);
            }
        }
    }
}

// fltInfo reads 22 bytes into its own storage, from any file.
TEST(MemoryBounds, InfoAllocatesNothing) {
    testing_support::ScratchDir dir;
    std::vector<ImageFile> files = validImages();
    const std::vector<ImageFile> bad = badImages();
    files.insert(files.end(), bad.begin(), bad.end());
    for (const Hostile &h : hostileFiles()) files.push_back({h.name, h.file});
    for (const ImageFile &f : files) {
        SCOPED_TRACE(f.name);
        // The result is ignored because bad files may be refused; the expectations are inside
        // probe.
        probe(dir.write("probe.img", f.bytes));
    }
}

} // namespace
