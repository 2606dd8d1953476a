// The fuzz targets' checks notice the faults they are there for: filters
// that leak, skip rows, hand over rows outside their buffers, hold too much
// memory or decode differently with another buffer are all reported.

#include <gtest/gtest.h>

#include "checks/load_check.h"
#include "checks/roundtrip_check.h"
#include "checks/seeds.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

using namespace gemimg_checks;

namespace {

const gemimg_fixtures::FilterEntryPoints &real() { return testing_support::filter(); }

// State of the faulty filters below; one check runs at a time.
FltRowCallback hostCallback = nullptr;
// Kept so that the test can free the block once the leak is reported. There is one slot: a second
// faulty load before that cleanup would lose the first block.
void *leakedBlock = nullptr;
int32_t leakedHandle = -1;
// Static storage, so it lies in no block that tavAlloc handed out.
uint8_t foreignRow[4096];

// Swallows row 1 but answers success, so the real load carries on and the host sees row 2 straight
// after row 0.
int32_t skipRowOne(FileInfoRecord *i, BitmapRecord *b, uint8_t *row, int32_t f, int32_t r, int32_t n, int32_t u) {
    return r == 1 ? FLT_SUCCESS : hostCallback(i, b, row, f, r, n, u);
}
int32_t foreignBuffer(FileInfoRecord *i, BitmapRecord *b, uint8_t *, int32_t f, int32_t r, int32_t n, int32_t u) {
    return hostCallback(i, b, foreignRow, f, r, n, u);
}
int32_t flipFirstByte(FileInfoRecord *i, BitmapRecord *b, uint8_t *row, int32_t f, int32_t r, int32_t n, int32_t u) {
    row[0] ^= 1;
    return hostCallback(i, b, row, f, r, n, u);
}

// Runs the real load with wrapper between it and the host's callback. The record is copied, so the
// caller's own callback pointer stays as it was.
int32_t loadThrough(LoadRecord *load, FltRowCallback wrapper) {
    hostCallback = load->rowCallback;
    LoadRecord inner = *load;
    inner.rowCallback = wrapper;
    return real().load(&inner);
}

// The block is taken after the real load has finished, so rows and result are right and the leak
// is the only fault.
int32_t leakBlock(LoadRecord *load) {
    const int32_t r = real().load(load);
    leakedBlock = tavAlloc(8);
    return r;
}
int32_t leakHandle(LoadRecord *load) {
    const int32_t r = real().load(load);
    leakedHandle = tavOpen(load->fileName, TAV_O_BINARY, TAV_S_IREAD);
    return r;
}
// The extra block lives only during the load and is freed before the return, so it shows in the
// peak use and not as a leak.
int32_t hogMemory(LoadRecord *load) {
    void *extra = tavAlloc(load->readBufferSize);
    const int32_t r = real().load(load);
    tavFree(extra);
    return r;
}
int32_t skipRow(LoadRecord *load) { return loadThrough(load, skipRowOne); }
int32_t rowElsewhere(LoadRecord *load) { return loadThrough(load, foreignBuffer); }
// Rows count from 0, so index height is one past the end: the 5-row image gets an extra row 5.
int32_t oneRowMore(LoadRecord *load) {
    const int32_t r = real().load(load);
    uint8_t row[4096] = {};
    load->rowCallback(load->fileInfo, load->bitmap, row, FLT_ROW_DATA | FLT_ROW_PACKED, load->fileInfo->height, 1,
                      load->userData);
    return r;
}
// Drops the real result, so an image that ends after its header claims success without having
// delivered a row.
int32_t successAlways(LoadRecord *load) {
    real().load(load);
    return FLT_SUCCESS;
}
// The rows change only below 100 bytes, so the fault shows as a difference between buffer sizes.
// Its case uses 7 to take the altered branch.
int32_t smallBufferDiffers(LoadRecord *load) {
    return load->readBufferSize < 100 ? loadThrough(load, flipFirstByte) : real().load(load);
}
// The block is freed at once, so a count of live blocks afterwards would miss it.
int32_t allocatingInfo(ProbeRecord *probe) {
    tavFree(tavAlloc(1));
    return real().info(probe);
}

// A faulty filter and the image that brings out its fault. A null info or load stands for the real
// function, so each case swaps in just one.
struct FaultCase {
    const char *name;
    FltInfoFn info;
    FltLoadFn load;
    const char *image;
    int32_t readBufferSize;
    const char *report; // part of what the checks say
};

class Checks : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Checks, ReportTheFault) {
    const FaultCase &c = GetParam();
    const FilterApi api{c.info ? c.info : real().info, c.load ? c.load : real().load, real().save};
    Bytes file;
    for (const ImageFile &f : std::vector<ImageFile>(validImages()))
        if (f.name == c.image) file = f.bytes;
    for (const ImageFile &f : badImages())
        if (f.name == c.image) file = f.bytes;
    // A misspelt image name leaves file empty, and the test stops here instead of checking no
    // data.
    ASSERT_FALSE(file.empty()) << c.image;
    LoadSettings settings;
    settings.readBufferSize = c.readBufferSize;

    // The real filter passes; the faulty one does not.
    EXPECT_EQ(checkLoad(FilterApi{real().info, real().load, real().save}, file.data(), file.size(), settings), "");
    const std::string report = checkLoad(api, file.data(), file.size(), settings);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;

    // Cleanup waits until the report is made, since the leak must still be live when checkLoad
    // counts. The slots go back to null and -1 for the next case, and the two counts then show
    // that nothing else was left behind.
    tavFree(leakedBlock);
    leakedBlock = nullptr;
    tavClose(leakedHandle);
    leakedHandle = -1;
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    FaultyFilters, Checks,
    ::testing::Values(FaultCase{"LeakedBlock", nullptr, leakBlock, "literal-p1", 4096, "blocks left allocated"},
                      FaultCase{"LeakedHandle", nullptr, leakHandle, "literal-p4", 4096, "handles left open"},
                      FaultCase{"MemoryHog", nullptr, hogMemory, "literal-p8", 4096, "more than"},
                      FaultCase{"SkippedRow", nullptr, skipRow, "literal-p1", 4096, "where row 1 was due"},
                      FaultCase{"RowOutsideBuffers", nullptr, rowElsewhere, "literal-p8", 64,
                                "do not lie inside a live block"},
                      FaultCase{"RowPastTheHeight", nullptr, oneRowMore, "solid-p4", 4096, "of a 5-row image"},
                      FaultCase{"SuccessOnTruncation", nullptr, successAlways, "header-only-p1", 4096,
                                "success after 0 of 4 rows"},
                      FaultCase{"DependsOnBufferSize", nullptr, smallBufferDiffers, "ximg-p8", 7,
                                "the rows differ"},
                      FaultCase{"InfoAllocates", allocatingInfo, nullptr, "literal-p1", 4096,
                                "fltInfo allocated memory"}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The round-trip check notices a save that loses a row.
int32_t saveWithoutLastRow(SaveRecord *save) {
    // With the height lowered for the call, a 3-row image is saved as 2 rows. It is restored
    // afterwards, so the caller's bitmap still describes all of them.
    --save->bitmap->height;
    const int32_t r = real().save(save);
    ++save->bitmap->height;
    return r;
}

TEST(Checks, RoundtripReportsALostRow) {
    SaveImage image;
    image.width = 20;
    image.height = 3;
    // Twenty one-bit pixels fill two and a half bytes, so the low half of 0x50 is padding.
    image.rows.assign(3, Bytes{0x12, 0x34, 0x50});
    EXPECT_EQ(checkRoundtrip(FilterApi{real().info, real().load, real().save}, image), "");
    const std::string report = checkRoundtrip(FilterApi{real().info, real().load, saveWithoutLastRow}, image);
    EXPECT_NE(report, "");
    EXPECT_EQ(tavLiveAllocations(), 0);
}

} // namespace
