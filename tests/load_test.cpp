/*
 * Writes small images to a scratch directory, loads them through the filter's load entry and
 * checks the rows, flags, palette and result code that come back. Plain cases go through
 * loadImage, which gathers the rows into a LoadOutcome; tests that need their own callback, a bad
 * request or a special bitmap fill a LoadRecord by hand. A load needs a FileInfoRecord for its
 * image, so those tests first take one from a probe or an earlier loadImage. Call counts are
 * shared state, so tavResetControls runs before each stretch that is measured.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/files.h"
#include "support/kernel_check.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

using namespace testing_support;

namespace {

constexpr int32_t kMiddle = FLT_ROW_DATA | FLT_ROW_PACKED;
constexpr int32_t kFirst = kMiddle | FLT_ROW_FIRST;
constexpr int32_t kLast = kMiddle | FLT_ROW_LAST;

using Load = KernelChecked;

TEST_F(Load, DeliversRowsTopFirstWithFlags) {
    // Each row is 8 pixels, so one byte. 0x81 is a solid run: the top bit picks set bits and the
    // rest counts 1 byte, giving 0xFF. 0x80 0x01 0xAA is a literal: a count of 1, then the byte
    // itself.
    const auto file = dir.write("a.img", image({1, 8, 1, 1, 85, 85, 8, 2}, {0x81, 0x80, 0x01, 0xAA}));
    const LoadOutcome o = loadImage(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    ASSERT_EQ(o.rows.size(), 2u);
    EXPECT_EQ(o.rows[0].bytes, Bytes{0xFF});
    EXPECT_EQ(o.rows[0].flags, kFirst);
    EXPECT_EQ(o.rows[1].bytes, Bytes{0xAA});
    EXPECT_EQ(o.rows[1].flags, kLast);
    EXPECT_EQ(o.bitmap.colorCount, 2);
    EXPECT_EQ(o.bitmap.viewPerspective, TOP_FIRST);
}

TEST_F(Load, FlagsOfOneRowAndOfMiddleRows) {
    const LoadOutcome one = loadImage(dir.write("1.img", image({1, 8, 1, 1, 85, 85, 8, 1}, {0x81})));
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.rows[0].flags, kFirst | kLast);
    const LoadOutcome four = loadImage(dir.write("4.img", image({1, 8, 1, 1, 85, 85, 8, 4}, {1, 1, 1, 1})));
    ASSERT_EQ(four.rows.size(), 4u);
    const int32_t want[] = {kFirst, kMiddle, kMiddle, kLast};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(four.rows[i].flags, want[i]);
        EXPECT_EQ(four.rows[i].index, i);
    }
}

TEST_F(Load, LineRepeatDeliversEachCopyAsItsOwnRow) {
    // Row 0 repeated 3 times, then one row; a repeat of 9 past the last row
    // stops at the last row.
    const auto file = dir.write("r.img", image({1, 8, 1, 1, 85, 85, 8, 6},
                                               {0x00, 0x00, 0xFF, 0x03, 0x80, 0x01, 0x3C, 0x81,
                                                0x00, 0x00, 0xFF, 0x09, 0x80, 0x01, 0x42}));
    const LoadOutcome o = loadImage(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    ASSERT_EQ(o.rows.size(), 6u);
    // Rows 0 to 2 are the three copies of 0x3C and row 3 is the solid run. The repeat of 9 finds
    // two rows left, so 0x42 comes twice and row 5 still gets the last flag.
    const Bytes want[] = {{0x3C}, {0x3C}, {0x3C}, {0xFF}, {0x42}, {0x42}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(o.rows[i].bytes, want[i]) << i;
        EXPECT_EQ(o.rows[i].index, i);
    }
    EXPECT_EQ(o.rows[0].flags, kFirst);
    EXPECT_EQ(o.rows[1].flags, kMiddle);
    EXPECT_EQ(o.rows[5].flags, kLast);
}

// A callback that scribbles on the row must not change the next copy.
int32_t scribble(FileInfoRecord *, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
    auto *seen = static_cast<std::vector<Bytes> *>(bitmap->hostData);
    seen->push_back(Bytes(row, row + 2));
    row[0] = 0x99;
    row[1] = 0x99;
    return FLT_SUCCESS;
}

TEST_F(Load, RepeatedRowsSurviveACallbackThatWritesTheRow) {
    for (uint16_t planes : {uint16_t{1}, uint16_t{4}}) {
        // Both variants give 2-byte rows repeated 3 times, which is what scribble reads and
        // overwrites. One plane, width 16: a literal of 0x12 0x34. Four planes, width 4: plane 0
        // is a solid 0xFF and the other three are 0x00, so each pixel is 1 and the row is 0x11
        // 0x11.
        const Bytes records = planes == 1 ? Bytes{0x00, 0x00, 0xFF, 0x03, 0x80, 0x02, 0x12, 0x34}
                                          : Bytes{0x00, 0x00, 0xFF, 0x03, 0x81, 0x01, 0x01, 0x01};
        const auto file = dir.write("s.img", image({1, 8, planes, 1, 85, 85, static_cast<uint16_t>(planes == 1 ? 16 : 4), 3}, records));
        FileInfoRecord info{};
        const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
        ProbeRecord probe{0, h, &info};
        // The probe fills info, which the load needs. Its handle can be closed first because the
        // load opens the file again by name.
        ASSERT_EQ(filter().info(&probe), FLT_SUCCESS);
        tavClose(h);
        std::vector<Bytes> seen;
        BitmapRecord bitmap{};
        bitmap.bitsPerPixel = planes;
        bitmap.hostData = &seen;
        LoadRecord load{file.c_str(), &bitmap, scribble, 0, 64, &info};
        ASSERT_EQ(filter().load(&load), FLT_SUCCESS);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1], seen[0]);
        EXPECT_EQ(seen[2], seen[0]);
        EXPECT_NE(seen[0][0], 0x99);
    }
}

TEST_F(Load, CallbackResultEndsTheLoad) {
    const auto file = dir.write("c.img", image({1, 8, 1, 1, 85, 85, 8, 3}, {1, 1, 1}));
    // None of these is 1, the result with which other callbacks here let a load go on. 0 is a stop
    // like the rest, and the value comes back from load unchanged.
    for (int32_t result : {0, -5, 2, 1234}) {
        LoadOptions opt;
        opt.stopAtRow = 0;
        opt.stopResult = result;
        const LoadOutcome o = loadImage(file, opt);
        EXPECT_EQ(o.loadResult, result);
        EXPECT_EQ(o.rows.size(), 1u);
    }
    LoadOptions middle;
    middle.stopAtRow = 1;
    middle.stopResult = -77;
    const LoadOutcome o = loadImage(file, middle);
    EXPECT_EQ(o.loadResult, -77);
    EXPECT_EQ(o.rows.size(), 2u);
}

TEST_F(Load, OrderAndViewPerspective) {
    const auto file = dir.write("o.img", image({1, 8, 1, 1, 85, 85, 8, 1}, {1}));
    // Pairs of the order given and the order left in the bitmap: 0 stays, and the other values,
    // the negative one too, become 1.
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {5, 1}, {-1, 1}};
    for (auto [given, kept] : cases) {
        LoadOptions opt;
        opt.order = given;
        const LoadOutcome o = loadImage(file, opt);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        EXPECT_EQ(o.bitmap.order, kept) << given;
        EXPECT_EQ(o.bitmap.viewPerspective, TOP_FIRST);
    }
}

TEST_F(Load, RowsStayInTheFilesDepthWhateverTheBitmapDepth) {
    const auto file = dir.write("d.img", image({1, 8, 1, 1, 85, 85, 8, 1}, {0x80, 0x01, 0x5A}));
    for (int32_t bits : {1, 4, 8, 16, 24, 32}) {
        LoadOptions opt;
        opt.bitmapBits = bits;
        const LoadOutcome o = loadImage(file, opt);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS) << bits;
        EXPECT_EQ(o.rows.at(0).bytes, Bytes{0x5A});
        EXPECT_EQ(o.bitmap.colorCount, 2);
    }
    for (int32_t bits : {0, 2, 15, 64, -8}) {
        LoadOptions opt;
        opt.bitmapBits = bits;
        EXPECT_EQ(loadImage(file, opt).loadResult, bits == 0 ? FLT_SUCCESS : FLT_BITS_UNSUPPORTED) << bits;
    }
}

TEST_F(Load, MultiPlaneRowsAndPalettes) {
    // 4 planes, width 10: plane 0 all set gives pixels of 1.
    const LoadOutcome four = loadImage(dir.write("4.img", image({1, 8, 4, 1, 85, 85, 10, 1},
                                                                {0x80, 0x02, 0xFF, 0xC0, 0x02, 0x02, 0x02})));
    // Width 10 makes each plane 2 bytes. The literal 0xFF 0xC0 fills plane 0 and the three 0x02
    // records, solid runs of clear bits, fill planes 1 to 3. Ten 4-bit pixels then pack into 5
    // bytes of 0x11.
    ASSERT_EQ(four.loadResult, FLT_SUCCESS);
    EXPECT_EQ(four.rows.at(0).bytes, Bytes(5, 0x11));
    EXPECT_EQ(four.bitmap.colorCount, 16);
    EXPECT_EQ(four.bitmap.palette[1].red, 255);
    // 8 planes, width 3: all planes set is pixel 255, black.
    const LoadOutcome eight = loadImage(dir.write("8.img", image({1, 8, 8, 1, 85, 85, 3, 1}, Bytes(8, 0x81))));
    ASSERT_EQ(eight.loadResult, FLT_SUCCESS);
    EXPECT_EQ(eight.rows.at(0).bytes, Bytes(3, 0xFF));
    EXPECT_EQ(eight.bitmap.colorCount, 256);
    EXPECT_EQ(eight.bitmap.palette[255].red, 0);
}

TEST_F(Load, EmptyImages) {
    const LoadOutcome noRows = loadImage(dir.write("h0.img", image({1, 8, 1, 1, 85, 85, 8, 0}, {})));
    EXPECT_EQ(noRows.loadResult, FLT_SUCCESS);
    EXPECT_TRUE(noRows.rows.empty());
    EXPECT_EQ(noRows.bitmap.colorCount, 2);
    // Width 0: every row is empty and takes no input.
    const LoadOutcome noWidth = loadImage(dir.write("w0.img", image({1, 8, 1, 1, 85, 85, 0, 3}, {})));
    EXPECT_EQ(noWidth.loadResult, FLT_SUCCESS);
    EXPECT_EQ(noWidth.rows.size(), 3u);
}

TEST_F(Load, NineWordHeaderAndPatternLengthFromTheHeader) {
    // The fourth header word is the pattern length, 3 here. 0x00 0x02 asks for the next 3 bytes
    // twice, which fills the 6 bytes of a 48-pixel row.
    const LoadOutcome o = loadImage(dir.write("9.img", image({1, 9, 1, 3, 85, 85, 48, 1}, {0x00, 0x02, 1, 2, 3})));
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(o.rows.at(0).bytes, (Bytes{1, 2, 3, 1, 2, 3}));
}

TEST_F(Load, ARecordPastTheEndOfTheLineIsCutThere) {
    // The second row's run of 2 bytes is cut to the row's 1; the third row
    // starts with the next record.
    const LoadOutcome o = loadImage(dir.write("x.img", image({1, 8, 1, 1, 85, 85, 8, 3}, {0x81, 0x82, 0x01})));
    EXPECT_EQ(o.loadResult, FLT_SUCCESS);
    ASSERT_EQ(o.rows.size(), 3u);
    EXPECT_EQ(joinRows(o), (Bytes{0xFF, 0xFF, 0x00}));
}

TEST_F(Load, SameRowsWithAnyReadBufferSize) {
    Bytes records;
    // One row of 80 pixels, 10 bytes: a literal of 5, the pattern byte 0x77 three times and 2
    // solid bytes of 0xFF. The first literal byte is the row number, so swapped rows show.
    for (int r = 0; r < 20; ++r) records.insert(records.end(), {0x80, 0x05, uint8_t(r), 2, 3, 4, 5, 0x00, 0x03, 0x77, 0x82});
    const auto file = dir.write("b.img", image({1, 9, 1, 1, 85, 85, 80, 20}, records));
    const Bytes want = joinRows(loadImage(file, {1 << 16}));
    ASSERT_EQ(want.size(), 200u);
    // Size 1 splits every record of more than one byte; 17, 18 and 19 lie around the 18 bytes of a
    // nine-word header.
    for (int32_t size : {1, 2, 3, 7, 17, 18, 19, 32, 1000}) {
        const LoadOutcome o = loadImage(file, {size});
        EXPECT_EQ(o.loadResult, FLT_SUCCESS) << size;
        EXPECT_EQ(joinRows(o), want) << size;
    }
}

TEST_F(Load, RefusesBadRequestsBeforeOpening) {
    const auto file = dir.write("q.img", image({1, 8, 1, 1, 85, 85, 8, 1}, {1}));
    FileInfoRecord info{};
    const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    ProbeRecord probe{0, h, &info};
    ASSERT_EQ(filter().info(&probe), FLT_SUCCESS);
    tavClose(h);
    // Drops the count of the open made for the probe, so that the 0 and 1 opens asserted below are
    // those of load alone.
    tavResetControls();
    BitmapRecord bitmap{};
    bitmap.bitsPerPixel = 1;
    auto cb = [](FileInfoRecord *, BitmapRecord *, uint8_t *, int32_t, int32_t, int32_t, int32_t) { return 1; };

    for (int32_t size : {0, -1, INT32_MIN}) {
        LoadRecord load{file.c_str(), &bitmap, cb, 0, size, &info};
        EXPECT_EQ(filter().load(&load), FLT_INVALID_REQUEST) << size;
    }
    LoadRecord noInfo{file.c_str(), &bitmap, cb, 0, 64, nullptr};
    EXPECT_EQ(filter().load(&noInfo), FLT_INVALID_REQUEST);
    LoadRecord noCallback{file.c_str(), &bitmap, nullptr, 0, 64, &info};
    EXPECT_EQ(filter().load(&noCallback), FLT_INVALID_REQUEST);
    EXPECT_EQ(filter().load(nullptr), FLT_INVALID_REQUEST);

    FileInfoRecord other = info;
    other.formatId = 53;
    LoadRecord wrongId{file.c_str(), &bitmap, cb, 0, 64, &other};
    EXPECT_EQ(filter().load(&wrongId), FLT_WRONG_FORMAT);
    // The refusals so far, for a bad buffer size, null pointers and a foreign format id, must come
    // before load opens anything. This check has to stay ahead of the next load, which does open
    // the file.
    EXPECT_EQ(tavCallCount(TAV_OP_OPEN), 0);

    other = info;
    other.bitsPerPixel = 2;
    LoadRecord wrongPlanes{file.c_str(), &bitmap, cb, 0, 64, &other};
    EXPECT_EQ(filter().load(&wrongPlanes), FLT_WRONG_FORMAT);
    EXPECT_EQ(tavCallCount(TAV_OP_OPEN), 1) << "the plane count is checked once the file is open";

    LoadRecord missing{"/nonexistent/dir/x.img", &bitmap, cb, 0, 64, &info};
    EXPECT_EQ(filter().load(&missing), FLT_OPEN_FAILED);
}

TEST_F(Load, BuffersFollowTheWiderOfFileAndBitmap) {
    const auto file = dir.write("w.img", image({1, 8, 1, 1, 85, 85, 8, 1}, {1}));
    LoadOutcome base = loadImage(file);
    ASSERT_EQ(base.loadResult, FLT_SUCCESS);
    BitmapRecord bitmap{};
    bitmap.bitsPerPixel = 1;
    bitmap.width = 1000;
    auto cb = [](FileInfoRecord *, BitmapRecord *, uint8_t *, int32_t, int32_t, int32_t, int32_t) { return 1; };
    LoadRecord load{file.c_str(), &bitmap, cb, 0, 100, &base.info};
    tavResetControls();
    ASSERT_EQ(filter().load(&load), FLT_SUCCESS);
    // The read buffer of 100 bytes plus two buffers sized for the bitmap's 1000 pixels, not the
    // file's 8: 100 + 2 * 4016 = 8132.
    EXPECT_EQ(tavPeakBytes(), 100 + 2 * (4 * 1000 + 16));
    // A bitmap too wide for any buffer is refused, not wrapped around.
    bitmap.width = INT32_MAX;
    // Four bytes per pixel at this width come to more than 8 billion, which a 32-bit size cannot
    // hold.
    EXPECT_EQ(filter().load(&load), FLT_NO_MEMORY);
}

// Makes each open, allocation and read of a load fail in turn: every failure
// is reported and releases everything taken before it.
TEST_F(Load, EveryAcquisitionFailingInTurn) {
    Bytes records;
    // Each row takes 6 bytes of input and gives 3 literal and 5 solid bytes. With its header the
    // file has 196 bytes, so a 16-byte buffer needs more than the 10 reads asserted below.
    for (int r = 0; r < 30; ++r) records.insert(records.end(), {0x80, 0x03, 1, 2, 3, 0x85});
    const auto file = dir.write("f.img", image({1, 8, 1, 1, 85, 85, 64, 30}, records));
    const LoadOutcome good = loadImage(file, {16});
    ASSERT_EQ(good.loadResult, FLT_SUCCESS);

    BitmapRecord bitmap{};
    bitmap.bitsPerPixel = 1;
    auto cb = [](FileInfoRecord *, BitmapRecord *, uint8_t *, int32_t, int32_t, int32_t, int32_t) { return 1; };
    FileInfoRecord info = good.info;
    LoadRecord load{file.c_str(), &bitmap, cb, 0, 16, &info};

    tavResetControls();
    // A run with nothing failing counts the calls of each kind. These counts bound the loops
    // below, so every planned failure strikes a call that does take place.
    ASSERT_EQ(filter().load(&load), FLT_SUCCESS);
    const int64_t calls[] = {tavCallCount(TAV_OP_OPEN), tavCallCount(TAV_OP_ALLOC), tavCallCount(TAV_OP_READ)};
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 3);
    EXPECT_GT(calls[2], 10);

    const struct {
        TavOperation op;
        int64_t count;
        // What load returns when the call fails; a failed read gives the same code as a file that
        // ends early, even on the first read.
        int32_t expected;
    } plans[] = {{TAV_OP_OPEN, calls[0], FLT_OPEN_FAILED},
                 {TAV_OP_ALLOC, calls[1], FLT_NO_MEMORY},
                 {TAV_OP_READ, calls[2], FLT_FILE_TRUNCATED}};
    for (const auto &plan : plans) {
        for (int64_t n = 1; n <= plan.count; ++n) {
            // Clears the counts and the previous plan, so n counts from the start of this load.
            tavResetControls();
            tavFailNth(plan.op, n);
            const int32_t result = filter().load(&load);
            EXPECT_EQ(result, plan.expected) << "op " << plan.op << " call " << n;
            EXPECT_EQ(tavLiveAllocations(), 0) << "op " << plan.op << " call " << n;
            EXPECT_EQ(tavLiveHandles(), 0) << "op " << plan.op << " call " << n;
        }
    }
}

// Cutting a small file at every byte gives the truncation code (or, at the
// cuts inside the header, the probe's refusal), never a crash or a leak.
TEST_F(Load, TruncationAtEveryOffset) {
    // Four 3-byte rows from each kind of record: a repeat of 2 over a literal, a 2-byte pattern
    // followed by a solid byte, and a last row whose 0x80 0x00 is a literal of no bytes, so that
    // 0x02 and 0x81 fill it as 00 00 FF.
    const Bytes whole = image({1, 8, 1, 2, 85, 85, 24, 4},
                              {0x00, 0x00, 0xFF, 0x02, 0x80, 0x03, 1, 2, 3, 0x00, 0x01, 0xAB, 0xCD, 0x81, 0x80, 0x00, 0x02, 0x81});
    const auto full = dir.write("t.img", whole);
    const LoadOutcome good = loadImage(full);
    ASSERT_EQ(good.loadResult, FLT_SUCCESS);
    ASSERT_EQ(good.rows.size(), 4u);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        const auto file = dir.write("cut.img", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        // Load with the record of the whole file, as a host that probed first.
        BitmapRecord bitmap{};
        bitmap.bitsPerPixel = 1;
        std::vector<Bytes> rows;
        bitmap.hostData = &rows;
        FileInfoRecord info = good.info;
        LoadRecord load{file.c_str(), &bitmap,
                        [](FileInfoRecord *, BitmapRecord *b, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
                            static_cast<std::vector<Bytes> *>(b->hostData)->push_back(Bytes(row, row + 3));
                            return 1;
                        },
                        0, 5, &info};
        EXPECT_EQ(filter().load(&load), FLT_FILE_TRUNCATED) << "cut at " << cut;
        // Rows delivered before the data runs out must be right. A cut at 25, after the header,
        // the repeat marker and its literal, leaves both copies of the first row complete.
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], good.rows[i].bytes) << "cut " << cut;
        EXPECT_EQ(tavLiveAllocations(), 0);
        EXPECT_EQ(tavLiveHandles(), 0);
    }
}

TEST_F(Load, ShortHeaderLengthIsRefused) {
    // A file whose header says it is shorter than the eight words it has.
    const auto file = dir.write("h.img", image({1, 8, 1, 1, 85, 85, 8, 1}, {1}));
    LoadOutcome good = loadImage(file);
    Bytes bytes = readFile(file);
    // Words are stored high byte first, so byte 3 is the low byte of the header length: 8 becomes
    // 4. The record still comes from the good file, so load has to check the length itself.
    bytes[3] = 4;
    const auto bad = dir.write("h4.img", bytes);
    BitmapRecord bitmap{};
    bitmap.bitsPerPixel = 1;
    auto cb = [](FileInfoRecord *, BitmapRecord *, uint8_t *, int32_t, int32_t, int32_t, int32_t) { return 1; };
    LoadRecord load{bad.c_str(), &bitmap, cb, 0, 64, &good.info};
    EXPECT_EQ(filter().load(&load), FLT_WRONG_FORMAT);
}

} // namespace
