/*
 * Drives the filter's save with a scripted host and checks the bytes of the file, the result code
 * and what the host was asked for. Each test gives a SaveHost its rows or failures, passes it to
 * saveWith, then looks at the file and at the host's record of prepares, releases and requested
 * rows. Together they fix the order of a save: depth and size are checked, the host prepares, the
 * file is created, rows are fetched from the top and written in blocks of 32768 bytes, and the
 * host is released.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "support/files.h"
#include "support/kernel_check.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Save = KernelChecked;

SaveHost hostWithRows(std::vector<Bytes> rows) {
    SaveHost h;
    h.rows = std::move(rows);
    return h;
}

TEST_F(Save, WritesHeaderAndRecords) {
    SaveHost host = hostWithRows({{0x00, 0x00}, {0xFF, 0xFF}});
    const auto file = dir.path("a.img");
    ASSERT_EQ(saveWith(host, file, 16, 2, TOP_FIRST, 300), FLT_SUCCESS);
    // After the first word come 8 header words, 1 plane, pattern length 1, pixel size 0x55 = 85
    // twice, width 16 and height 2. Each row is then one byte: 02 for two bytes of 00, and 82 for
    // two bytes of FF.
    EXPECT_EQ(readFile(file), (Bytes{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x55, 0x00, 0x55,
                                     0x00, 0x10, 0x00, 0x02, 0x02, 0x82}));
    EXPECT_EQ(host.prepares, 1);
    EXPECT_EQ(host.releases, 1);
}

TEST_F(Save, PixelSizeFromResolution) {
    // The pixel size is 25400 / dpi, rounded to the nearest micron: 96 dpi gives 264.58, stored as
    // 265, and 50801 dpi falls just below one half and becomes 0. A resolution of 0 is saved like
    // 150 dpi.
    const std::pair<int32_t, uint16_t> cases[] = {{0, 169}, {72, 353}, {96, 265}, {150, 169}, {300, 85},
                                                  {600, 42}, {25400, 1}, {50801, 0}, {100000, 0}};
    for (auto [dpi, microns] : cases) {
        SaveHost host;
        const auto file = dir.path("r.img");
        ASSERT_EQ(saveWith(host, file, 8, 0, TOP_FIRST, dpi), FLT_SUCCESS);
        const Bytes b = readFile(file);
        ASSERT_EQ(b.size(), 16u) << "a header and no rows";
        EXPECT_EQ(b[8] << 8 | b[9], microns) << dpi << " dpi";
        EXPECT_EQ(b[10] << 8 | b[11], microns) << dpi << " dpi";
    }
}

TEST_F(Save, RowsGoTopFirstWhateverTheBitmapOrder) {
    // Only BOTTOM_FIRST turns the order round; the values 0 and 2 are treated like TOP_FIRST.
    const std::pair<int32_t, std::vector<int32_t>> cases[] = {
        {BOTTOM_FIRST, {2, 1, 0}}, {TOP_FIRST, {0, 1, 2}}, {0, {0, 1, 2}}, {2, {0, 1, 2}}};
    for (const auto &[view, order] : cases) {
        SaveHost host = hostWithRows({{0x11}, {0x22}, {0x33}});
        const auto file = dir.path("o.img");
        ASSERT_EQ(saveWith(host, file, 8, 3, view), FLT_SUCCESS);
        EXPECT_EQ(host.requested, order) << "view " << view;
        const Bytes b = readFile(file);
        const Bytes rows(b.begin() + 16, b.end());
        const uint8_t first = view == BOTTOM_FIRST ? 0x33 : 0x11;
        const uint8_t last = view == BOTTOM_FIRST ? 0x11 : 0x33;
        // Each one-byte row is stored as a literal: 80, the count 01, then the byte.
        EXPECT_EQ(rows, (Bytes{0x80, 0x01, first, 0x80, 0x01, 0x22, 0x80, 0x01, last})) << "view " << view;
    }
}

TEST_F(Save, InvertsWhenTheRowFormatSaysSo) {
    SaveHost host = hostWithRows({{0x00, 0x00, 0x12, 0xFF, 0xFF, 0x34}});
    host.invert = true;
    const auto file = dir.path("i.img");
    ASSERT_EQ(saveWith(host, file, 48, 1), FLT_SUCCESS);
    const Bytes b = readFile(file);
    // Inversion comes before encoding, so 00 00 turns into FF FF and is stored as the run 82, 12
    // becomes the literal ED, FF FF becomes the run 02, and 34 becomes CB.
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), (Bytes{0x82, 0x80, 0x01, 0xED, 0x02, 0x80, 0x01, 0xCB}));
}

// Only one-bit pictures with sides from 0 to 65535 get through, as the header keeps width and
// height in 16 bits each. A refusal comes before the host prepares, so there is nothing to release
// and no file appears.
TEST_F(Save, RefusedBeforeAnyServiceIsCalled) {
    const struct {
        int32_t bits, width, height, result;
    } cases[] = {
        {2, 8, 1, FLT_BITS_UNSUPPORTED}, {0, 8, 1, FLT_BITS_UNSUPPORTED}, {24, 8, 1, FLT_BITS_UNSUPPORTED},
        {16, 8, 1, FLT_BITS_UNSUPPORTED}, {32, 8, 1, FLT_BITS_UNSUPPORTED}, {-4, 8, 1, FLT_BITS_UNSUPPORTED},
        {1, -1, 1, FLT_SIZE_UNSUPPORTED}, {1, 65536, 1, FLT_SIZE_UNSUPPORTED}, {1, 8, -1, FLT_SIZE_UNSUPPORTED},
        {1, 8, 65536, FLT_SIZE_UNSUPPORTED}, {1, 8, INT32_MIN, FLT_SIZE_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        SaveHost host;
        const auto file = dir.path("n.img");
        EXPECT_EQ(saveWith(host, file, c.width, c.height, TOP_FIRST, 300, c.bits), c.result);
        EXPECT_EQ(host.prepares, 0);
        EXPECT_EQ(host.releases, 0);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(Save, LargestSizeIsWritten) {
    SaveHost host;
    // 65535 pixels round up to 8192 bytes, the longest row a save can be asked for.
    host.rows.assign(1, Bytes(8192, 0xFF));
    const auto file = dir.path("big.img");
    ASSERT_EQ(saveWith(host, file, 65535, 1), FLT_SUCCESS);
    const Bytes b = readFile(file);
    EXPECT_EQ(b[12] << 8 | b[13], 65535);
}

// A prepare result of 0 or below ends the save and is returned unchanged, before any file is
// created or row requested. The release still follows, so a host must expect it after a failed
// prepare.
TEST_F(Save, PrepareResults) {
    for (int32_t result : {0, -1, -40}) {
        SaveHost host;
        host.prepareResult = result;
        const auto file = dir.path("p.img");
        EXPECT_EQ(saveWith(host, file, 8, 1), result);
        EXPECT_EQ(host.releases, 1) << "released also when preparing failed";
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(host.requested.empty());
    }
    SaveHost host = hostWithRows({{0xAA}});
    host.prepareResult = 2;
    EXPECT_EQ(saveWith(host, dir.path("p2.img"), 8, 1), FLT_SUCCESS) << "2 is a success too";
    EXPECT_EQ(host.releases, 1);
}

TEST_F(Save, GetRowFailure) {
    // On the first row nothing is written: the header was still buffered.
    SaveHost first = hostWithRows({{1}, {2}, {3}});
    // Row 0 is requested after the file has been created, which is why an empty file stays behind.
    first.failRowAt = 0;
    const auto a = dir.path("g0.img");
    EXPECT_EQ(saveWith(first, a, 8, 3), -3);
    EXPECT_EQ(first.releases, 1);
    ASSERT_TRUE(fs::exists(a));
    EXPECT_EQ(fs::file_size(a), 0u);
    // On a middle row the save stops there; full buffers already written stay.
    SaveHost middle;
    middle.rows.assign(600, Bytes(126));
    std::mt19937 rng(1);
    // Each byte is larger than the one before it, so the rows hold no runs and take about 128
    // bytes each. The 400 rows before the failure make some 51200 bytes, more than one buffer of
    // 32768 and less than two.
    for (auto &row : middle.rows)
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(2 * i + (rng() & 1));
    middle.failRowAt = 400;
    middle.failResult = -8;
    const auto b = dir.path("g1.img");
    EXPECT_EQ(saveWith(middle, b, 1008, 600), -8);
    // Rows 0 to 400, the failing one included.
    EXPECT_EQ(middle.requested.size(), 401u);
    EXPECT_EQ(middle.releases, 1);
    EXPECT_EQ(fs::file_size(b), 32768u) << "one full buffer went out; the rest was still buffered";
}

// 255 literal rows of 128 encoded bytes and 112 empty rows of one byte fill
// the header and rows into exactly 32768 bytes.
SaveHost exactBufferImage() {
    // The sum is 16 + 255 × 128 + 112 × 1 = 32768. A literal row is 126 bytes plus 80 and a count,
    // and 126 zero bytes fit into a single run byte. Changing the width or either number of rows
    // moves the total off the boundary.
    SaveHost host;
    for (int r = 0; r < 255; ++r) {
        Bytes row(126);
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i + r);
        host.rows.push_back(row);
    }
    for (int r = 0; r < 112; ++r) host.rows.push_back(Bytes(126, 0));
    return host;
}

TEST_F(Save, ExactlyOneFullBuffer) {
    SaveHost host = exactBufferImage();
    const auto file = dir.path("x.img");
    ASSERT_EQ(saveWith(host, file, 1008, 367), FLT_SUCCESS);
    EXPECT_EQ(fs::file_size(file), 32768u);
    EXPECT_EQ(tavCallCount(TAV_OP_WRITE), 2) << "a full buffer, then the final write of nothing";
    // Making the final, empty write fail is a failure too.
    SaveHost again = exactBufferImage();
    // Starts the count afresh, so that write 2 means the second write of this save and not one of
    // the save above.
    tavResetControls();
    tavFailNth(TAV_OP_WRITE, 2);
    EXPECT_EQ(saveWith(again, file, 1008, 367), FLT_WRITE_INCOMPLETE);
}

// Each open, allocation and write of a save made to fail in turn.
TEST_F(Save, EveryAcquisitionFailingInTurn) {
    // The fixed seed gives every host the same rows, so the number of writes counted in the good
    // run holds for the failing runs too. Random bytes hardly shrink: 300 rows of 300 bytes stay
    // near 90000 and need at least three writes.
    auto makeHost = [] {
        SaveHost h;
        std::mt19937 rng(5);
        h.rows.assign(300, Bytes(300));
        for (auto &row : h.rows)
            for (auto &v : row) v = static_cast<uint8_t>(rng());
        return h;
    };
    const auto file = dir.path("f.img");
    SaveHost good = makeHost();
    ASSERT_EQ(saveWith(good, file, 2400, 300), FLT_SUCCESS);
    const int64_t writes = tavCallCount(TAV_OP_WRITE);
    ASSERT_GE(writes, 3);

    const struct {
        TavOperation op;
        int64_t count;
        int32_t expected;
    } plans[] = {{TAV_OP_OPEN, 1, FLT_CREATE_FAILED}, {TAV_OP_ALLOC, 1, FLT_NO_MEMORY},
                 {TAV_OP_WRITE, writes, FLT_WRITE_INCOMPLETE}};
    // One failure per run: the only open, the only allocation, then each write in turn. Whichever
    // fails, the host must be released once and no block or handle may remain.
    for (const auto &plan : plans) {
        for (int64_t n = 1; n <= plan.count; ++n) {
            tavResetControls();
            tavFailNth(plan.op, n);
            SaveHost host = makeHost();
            EXPECT_EQ(saveWith(host, file, 2400, 300), plan.expected) << "op " << plan.op << " call " << n;
            EXPECT_EQ(host.releases, 1);
            EXPECT_EQ(tavLiveAllocations(), 0);
            EXPECT_EQ(tavLiveHandles(), 0);
            if (plan.op == TAV_OP_WRITE) {
                EXPECT_EQ(tavCallCount(TAV_OP_WRITE), n) << "no write after the failed one";
                // A failed write must end the save before all 300 rows are fetched. The last write
                // is the exception: it comes after the final row, so 300 requests are allowed
                // there.
                EXPECT_LT(host.requested.size(), 300u + (n == plan.count ? 1u : 0u));
            }
        }
    }
}

TEST_F(Save, UnwritablePlaceIsACreateFailure) {
    SaveHost host = hostWithRows({{1}});
    EXPECT_EQ(saveWith(host, "/nonexistent/dir/x.img", 8, 1), FLT_CREATE_FAILED);
    // The host had already prepared when creating the file failed, so the release is still due.
    EXPECT_EQ(host.releases, 1);
}

TEST_F(Save, CreatedFileHonoursTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        const mode_t old = umask(mask);
        SaveHost host = hostWithRows({{1}});
        const auto file = dir.path("m" + std::to_string(mask) + ".img");
        ASSERT_EQ(saveWith(host, file, 8, 1), FLT_SUCCESS);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // A mask of 022 leaves 0644 and a mask of 077 leaves 0600.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

// The old content is far longer than the new, so a save that merely overwrote the start would
// leave the file at 100000 bytes.
TEST_F(Save, TruncatesAnExistingFile) {
    const auto file = dir.write("t.img", Bytes(100000, 0x42));
    SaveHost host = hostWithRows({{0x00}});
    ASSERT_EQ(saveWith(host, file, 8, 1), FLT_SUCCESS);
    EXPECT_EQ(fs::file_size(file), 19u) << "16 header bytes and 80 01 00";
}

} // namespace
