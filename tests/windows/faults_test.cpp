// Fault injection through the kernel DLL: every open, allocation, read and
// write a load or a save makes is failed in turn. Each ends the call with its
// result code, frees every block and closes every handle; a file the filter
// opened can be deleted afterwards, which Windows refuses while it is open.
#include <gtest/gtest.h>

#include <random>

#include "support/host.h"
#include "tavcore/tavcore.h"

using namespace windows_tests;

namespace {

// Runs a load or a save once without faults to count its kernel calls by operation, then repeats
// it with call 1, 2 and so on failing, up to that count. loadOnly and saveWith make the runs, and
// each faulty result is compared with the clean one. The counters and failure switches belong to
// the kernel DLL and are shared by the tests, so they are reset before a fault is set and again
// after the run.
struct Fault {
    const char *name;
    TavOperation op;
    int32_t result;
};

void expectNothingLeft() {
    EXPECT_EQ(tavLiveAllocations(), 0) << "a buffer leaked";
    EXPECT_EQ(tavLiveHandles(), 0) << "a handle leaked";
}

// A one-plane image of literal rows of noise.
Bytes noiseImage(std::mt19937 &rng, uint16_t width, uint16_t height) {
    // The length must fit one byte, so width may be at most 2040: (2040 + 7) / 8 is 255, while
    // 2041 would give 256 and wrap to 0.
    const auto stride = static_cast<uint8_t>((width + 7) / 8);
    Bytes records;
    for (int y = 0; y < height; ++y) {
        // Each row is 0x80, the byte count, then that many random bytes. A width of 60 gives 8
        // bytes, so a row takes 10 bytes in the file.
        records.insert(records.end(), {0x80, stride});
        for (int x = 0; x < stride; ++x) records.push_back(static_cast<uint8_t>(rng()));
    }
    return image(1, 85, 85, width, height, records);
}

struct Loaded {
    int32_t result = 0;
    std::vector<Bytes> rows;
};

// Row callback for fltLoad: hostData must point to a Loaded. The row is copied, so the result does
// not depend on the filter's buffer after the call returns.
int32_t keep(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
    static_cast<Loaded *>(bitmap->hostData)->rows.emplace_back(row, row + (info->width + 7) / 8);
    return FLT_SUCCESS;
}

// fltLoad alone, on a record that fltInfo filled.
Loaded loadOnly(const std::string &file, FileInfoRecord info, int32_t readBufferSize) {
    Loaded out;
    BitmapRecord bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel;
    // keep finds the result through this pointer, so it has to be set before the load starts.
    bitmap.hostData = &out;
    // info came by value, so the load works on this call's own copy and each run starts from the
    // same probed record.
    LoadRecord load{file.c_str(), &bitmap, keep, 0, readBufferSize, &info};
    out.result = filter().load(&load);
    return out;
}

TEST(Faults, EveryFailedCallOfALoadEndsItCleanly) {
    ScratchDir dir;
    std::mt19937 rng(17);
    const std::string file = dir.write("noise.img", noiseImage(rng, 60, 40)).string();
    const LoadOutcome probed = loadImage(file);
    ASSERT_EQ(probed.loadResult, FLT_SUCCESS);
    constexpr int32_t kBuffer = 32;

    tavResetControls();
    const Loaded clean = loadOnly(file, probed.info, kBuffer);
    ASSERT_EQ(clean.result, FLT_SUCCESS);
    ASSERT_EQ(clean.rows, rowBytes(probed));
    const Fault faults[] = {
        {"open", TAV_OP_OPEN, FLT_OPEN_FAILED},
        {"allocation", TAV_OP_ALLOC, FLT_NO_MEMORY},
        {"read", TAV_OP_READ, FLT_FILE_TRUNCATED},
    };
    // The counts are copied out here because the resets in the loop below start them again from
    // zero.
    int64_t calls[TAV_OP_COUNT];
    for (int op = 0; op < TAV_OP_COUNT; ++op) calls[op] = tavCallCount(static_cast<TavOperation>(op));
    EXPECT_EQ(calls[TAV_OP_OPEN], 1);
    EXPECT_GE(calls[TAV_OP_ALLOC], 1);
    // 40 rows of 10 bytes are 400 bytes, more than twelve buffers of 32, so the small buffer
    // spreads the reads over the whole picture.
    EXPECT_GT(calls[TAV_OP_READ], 10);
    EXPECT_EQ(calls[TAV_OP_WRITE], 0);

    for (const Fault &f : faults) {
        for (int64_t n = 1; n <= calls[f.op]; ++n) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(n));
            tavResetControls();
            tavFailNth(f.op, n);
            const Loaded failed = loadOnly(file, probed.info, kBuffer);
            tavResetControls();
            EXPECT_EQ(failed.result, f.result);
            // Even a failure in the last call must cost at least one row. This is an ASSERT
            // because std::equal below would run past the clean rows if there were more failed
            // ones.
            ASSERT_LT(failed.rows.size(), clean.rows.size());
            EXPECT_TRUE(std::equal(failed.rows.begin(), failed.rows.end(), clean.rows.begin()))
                << "the rows before the failure are the file's";
            expectNothingLeft();
        }
    }
    EXPECT_TRUE(DeleteFileA(file.c_str()));
}

TEST(Faults, EveryFailedCallOfASaveEndsItCleanly) {
    ScratchDir dir;
    std::mt19937 rng(18);
    // Noise, so that the file fills the 32 KiB output buffer twice over.
    const int32_t width = 2000;
    const int32_t height = 300;
    SaveHost clean;
    for (int y = 0; y < height; ++y) {
        Bytes row((width + 7) / 8);
        for (auto &v : row) v = static_cast<uint8_t>(rng());
        clean.rows.push_back(row);
    }
    const std::string file = dir.path("out.img").string();
    tavResetControls();
    ASSERT_EQ(saveWith(clean, file, width, height), FLT_SUCCESS);
    int64_t calls[TAV_OP_COUNT];
    for (int op = 0; op < TAV_OP_COUNT; ++op) calls[op] = tavCallCount(static_cast<TavOperation>(op));
    EXPECT_EQ(calls[TAV_OP_OPEN], 1);
    EXPECT_EQ(calls[TAV_OP_ALLOC], 1);
    EXPECT_EQ(calls[TAV_OP_READ], 0);
    // 300 rows of 250 bytes are 75,000 bytes of noise: two full buffers of 32,768 and a rest,
    // hence three writes or more.
    EXPECT_GE(calls[TAV_OP_WRITE], 3);
    const Bytes whole = readFile(file);
    EXPECT_GT(whole.size(), 2u * 32768u);

    const Fault faults[] = {
        {"open", TAV_OP_OPEN, FLT_CREATE_FAILED},
        {"allocation", TAV_OP_ALLOC, FLT_NO_MEMORY},
        {"write", TAV_OP_WRITE, FLT_WRITE_INCOMPLETE},
    };
    for (const Fault &f : faults) {
        for (int64_t n = 1; n <= calls[f.op]; ++n) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(n));
            // Removes the file of the clean run or of the round before, so that what is found
            // later comes from this round. After a failed open there is none, which is why "not
            // found" is accepted.
            ASSERT_TRUE(DeleteFileA(file.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
            // A fresh host starts its prepare and release counts at zero; both must reach 1 even
            // when the open fails.
            SaveHost host;
            host.rows = clean.rows;
            tavResetControls();
            tavFailNth(f.op, n);
            EXPECT_EQ(saveWith(host, file, width, height), f.result);
            tavResetControls();
            EXPECT_EQ(host.prepares, 1);
            EXPECT_EQ(host.releases, 1);
            expectNothingLeft();
            if (f.op == TAV_OP_OPEN) {
                EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES) << "no file is created";
                continue;
            }
            // What was written is the start of the whole file: full buffers,
            // then half of the buffer whose write failed.
            const Bytes part = readFile(file);
            // A failed allocation comes through here too, so the file must exist by then. If the
            // second write of a full buffer fails, 32,768 + 16,384 = 49,152 bytes are left.
            EXPECT_LT(part.size(), whole.size());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
            EXPECT_TRUE(DeleteFileA(file.c_str())) << "the file was left open";
        }
    }
}

} // namespace
