/*
 * Checks a decoder that expands run-length records into lines of raster bytes, with the planes of
 * a line stored one after another. Record bytes reach it from memory through a refill callback
 * behind a byte source, and the results compared are the stored bytes, the copy count, the status
 * and the number of record bytes taken. A table covers single lines record by record, further
 * tests run many lines through one source, and the last compares random streams with a reference
 * decoder. The read position lives in the source, so lines of one stream have to be decoded in
 * order through the same source.
 */
#include "img/reader/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "gemimg/gemimg.h"
#include "fixtures/reference_decoder.h"
#include "support/files.h"
#include "support/references.h"

using testing_support::Bytes;
using testing_support::MemoryInput;
using testing_support::randomRecords;
using testing_support::refillFromMemory;
using testing_support::ReferenceLine;
using testing_support::referenceDecode;

namespace {

// The defaults describe a single plane whose run counts are plain bytes. The length given here is
// that of one plane, so with two planes of 2 bytes the whole line is 4 bytes.
gemimg::LineShape shapeOf(uint32_t patternLength, size_t planeBytes, uint32_t planes = 1, uint32_t unit = 1) {
    gemimg::LineShape shape;
    shape.patternLength = patternLength;
    shape.planeBytes = planeBytes;
    shape.planes = planes;
    shape.unit = unit;
    return shape;
}

struct Decoded {
    gemimg::ReadStatus status;
    uint32_t copies;
    Bytes line;
    size_t taken; // record bytes consumed
};

Decoded decode(const Bytes &records, const gemimg::LineShape &shape, int32_t blockSize, int32_t chunk = 1 << 20) {
    // Only the smaller of the two sizes reaches the input, so with the default chunk the block
    // size alone sets how much a refill may deliver.
    MemoryInput input{records, 0, std::min(blockSize, chunk), {}};
    gemimg::ByteSource src = gemimg::makeByteSource(refillFromMemory, &input);
    // One guard byte past the line shows any store beyond it.
    Bytes line(shape.lineBytes() + 1, 0xEE);
    const gemimg::LineDecode r = gemimg::decodeLine(src, shape, line.data());
    // This has to be an EXPECT, because the fatal ASSERT macros work only in functions returning
    // void.
    EXPECT_EQ(line.back(), 0xEE) << "stored past the line";
    // The guard goes before the line is returned, so that the result has exactly the length of the
    // expected line.
    line.pop_back();
    // The source may have buffered bytes the decoder has not used yet, so these are subtracted
    // from what the input has delivered. With 5 bytes delivered and 2 still waiting, 3 were taken.
    return {r.status, r.copies, line, input.at - (src.filled - src.position)};
}

// Takes its first argument by value and extends that copy, which lets the table build a record
// with a 65535-byte pattern inside an initializer.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An aggregate, so table rows fill the fields in order. The two defaulted fields stay last so that
// rows for one plane and byte counts can leave them out.
struct RecordCase {
    const char *name;
    Bytes records;
    // The pattern's length comes from the shape and is not stored in the record. With length 2, 00
    // 03 0F F0 stores the pair three times, 6 bytes.
    uint32_t patternLength;
    size_t lineBytes; // of each plane
    // A cut record must still be present in full: a literal of 5 with only 4 bytes left gives
    // ended, even though the 2-byte line could have been filled.
    gemimg::ReadStatus status;
    Bytes line; // checked on success, when every record byte must have been taken
    // Compared only on success, so the value in rows that end early has no effect.
    uint32_t copies;
    // Planes are filled in turn. With two planes of 2 bytes, 83 asks for three FF and keeps two,
    // then 80 02 11 22 fills the second plane.
    uint32_t planes = 1;
    // Multiplies solid and literal counts. With unit 3, the record 03 asks for 9 zero bytes, of
    // which a 7-byte line keeps 7.
    uint32_t unit = 1;
};

// To read the rows: a byte such as 03 stores that many units of 00, and one such as 81 stores the
// count in its low seven bits as FF. 80 n is followed by n literal units, 00 n by a pattern stored
// n times, and 00 00 FF n sets the copy count. 00 00 takes two more bytes even if the third is not
// FF: in 00 00 12 05 84, reading 05 as a run would fill the line with zeros, but 84 must fill it
// with FF.
const RecordCase kRecordCases[] = {
    {"SolidRuns", {0x03, 0x81}, 1, 4, gemimg::ReadStatus::ok, {0, 0, 0, 0xFF}, 1},
    {"Literal", {0x80, 0x04, 0x12, 0x34, 0x56, 0x78}, 1, 4, gemimg::ReadStatus::ok, {0x12, 0x34, 0x56, 0x78}, 1},
    {"Pattern", {0x00, 0x04, 0xAA}, 1, 4, gemimg::ReadStatus::ok, {0xAA, 0xAA, 0xAA, 0xAA}, 1},
    {"PatternOfTwo", {0x00, 0x03, 0x0F, 0xF0}, 2, 6, gemimg::ReadStatus::ok, {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0}, 1},
    {"LongPattern", {0x00, 0x02, 1, 2, 3, 4, 5}, 5, 10, gemimg::ReadStatus::ok, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, 1},
    {"MixedKinds", {0x82, 0x80, 0x02, 0x11, 0x22}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0x11, 0x22}, 1},
    {"EmptyLiteral", {0x80, 0x00, 0x04}, 1, 4, gemimg::ReadStatus::ok, {0, 0, 0, 0}, 1},
    {"PatternLengthZeroStoresNothing", {0x00, 0x05, 0x84}, 0, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0xFF}, 1},
    {"RepeatAtLineStart", {0x00, 0x00, 0xFF, 0x05, 0x84}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0xFF}, 5},
    {"RepeatOfZeroMeansOnce", {0x00, 0x00, 0xFF, 0x00, 0x84}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0xFF}, 1},
    {"RepeatOf255", {0x00, 0x00, 0xFF, 0xFF, 0x84}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0xFF}, 255},
    {"RepeatMidLineIgnored", {0x82, 0x00, 0x00, 0xFF, 0x05, 0x02}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0, 0}, 1},
    {"NotARepeatWithoutFF", {0x00, 0x00, 0x12, 0x05, 0x84}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0xFF}, 1},
    // A record that would run past the end of its plane is cut there and the
    // rest of it dropped; the next record starts the next plane.
    {"SolidCutAtTheEnd", {0x85}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0xFF}, 1},
    {"LiteralCutKeepsItsFirstBytes", {0x80, 0x05, 1, 2, 3, 4, 5}, 1, 4, gemimg::ReadStatus::ok, {1, 2, 3, 4}, 1},
    {"PatternCutInsideThePattern", {0x00, 0x03, 0xAA, 0xBB}, 2, 5, gemimg::ReadStatus::ok, {0xAA, 0xBB, 0xAA, 0xBB, 0xAA}, 1},
    {"PatternLongerThanTheLine", concat({0x00, 0xFF}, Bytes(65535, 0x5C)), 65535, 4, gemimg::ReadStatus::ok, Bytes(4, 0x5C), 1},
    {"SecondRecordCut", {0x83, 0x02}, 1, 4, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0xFF, 0x00}, 1},
    {"SolidCutAtTheEndOfPlaneZero", {0x83, 0x80, 0x02, 0x11, 0x22}, 1, 2, gemimg::ReadStatus::ok, {0xFF, 0xFF, 0x11, 0x22}, 1, 2},
    {"LiteralCutAtTheEndOfPlaneZero", {0x80, 0x03, 1, 2, 3, 0x82}, 1, 2, gemimg::ReadStatus::ok, {1, 2, 0xFF, 0xFF}, 1, 2},
    {"PatternCutAtTheEndOfTheMiddlePlane", {0x81, 0x00, 0x05, 0x3C, 0x01}, 1, 1, gemimg::ReadStatus::ok, {0xFF, 0x3C, 0x00}, 1, 3},
    {"EveryPlaneCut", {0x84, 0x80, 0x03, 7, 8, 9, 0x00, 0x09, 0x42}, 1, 2, gemimg::ReadStatus::ok, {0xFF, 0xFF, 7, 8, 0x42, 0x42}, 1, 3},
    {"RepeatCountsOnlyAtTheStartOfPlaneZero", {0x81, 0x00, 0x00, 0xFF, 0x05, 0x81}, 1, 1, gemimg::ReadStatus::ok, {0xFF, 0xFF}, 1, 2},
    {"RepeatBeforeThePlanes", {0x00, 0x00, 0xFF, 0x04, 0x81, 0x01}, 1, 1, gemimg::ReadStatus::ok, {0xFF, 0x00}, 4, 2},
    // Ventura's counts are pixels of three bytes; pattern runs are not.
    {"SolidRunOfPixels", {0x82}, 3, 6, gemimg::ReadStatus::ok, Bytes(6, 0xFF), 1, 1, 3},
    {"LiteralOfPixels", {0x80, 0x01, 1, 2, 3, 0x01}, 3, 6, gemimg::ReadStatus::ok, {1, 2, 3, 0, 0, 0}, 1, 1, 3},
    {"PatternOfPixels", {0x00, 0x02, 1, 2, 3}, 3, 6, gemimg::ReadStatus::ok, {1, 2, 3, 1, 2, 3}, 1, 1, 3},
    {"PixelLiteralCut", {0x80, 0x02, 1, 2, 3, 4, 5, 6}, 3, 4, gemimg::ReadStatus::ok, {1, 2, 3, 4}, 1, 1, 3},
    {"PixelSolidCut", {0x03}, 3, 7, gemimg::ReadStatus::ok, Bytes(7, 0), 1, 1, 3},
    {"EndsInsideLiteral", {0x80, 0x04, 0x12, 0x34}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsInsidePattern", {0x00, 0x02, 0x12}, 2, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsAfterRecordByte", {0x80}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsInsideRepeat", {0x00, 0x00, 0xFF}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsBeforeLineIsFull", {0x82}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsBeforeTheLastPlane", {0x82, 0x82}, 1, 2, gemimg::ReadStatus::ended, {}, 1, 3},
    {"EndsInsideACutLiteral", {0x80, 0x05, 1, 2, 3, 4}, 1, 2, gemimg::ReadStatus::ended, {}, 1},
    {"EndsInsideAPixelLiteral", {0x80, 0x02, 1, 2, 3, 4, 5}, 3, 6, gemimg::ReadStatus::ended, {}, 1, 1, 3},
    {"NoInput", {}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecordCase. Without it, failures would print the case as raw bytes.
void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, DecodesAlikeWithAnyBlockSize) {
    const RecordCase &c = GetParam();
    // The smallest sizes split records between refills, while the largest, 131072, exceeds the
    // longest record in the table, 65537 bytes.
    for (int32_t blockSize : {1, 2, 3, 32, 4096, 1 << 17}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        const Decoded d = decode(c.records, shapeOf(c.patternLength, c.lineBytes, c.planes, c.unit), blockSize);
        EXPECT_EQ(d.status, c.status);
        if (c.status == gemimg::ReadStatus::ok) {
            EXPECT_EQ(d.line, c.line);
            EXPECT_EQ(d.copies, c.copies);
            EXPECT_EQ(d.taken, c.records.size());
        }
    }
}

// The names become parts of test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Decoder, RecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A stream of many lines, decoded with every small block size and with reads
// that deliver fewer bytes than asked, gives the same lines.
TEST(Decoder, RecordsStraddlingRefillsDecodeAlike) {
    Bytes records;
    Bytes expected;
    // Each line takes 15 record bytes and yields 7 + 6 + 5 + 6 = 24. As 15 does not divide 32,
    // block ends fall at different places in the records: the first 32 bytes stop just after the
    // 80 07 of the third line. The line number in the data makes lost or swapped lines visible.
    for (int line = 0; line < 40; ++line) {
        // 24-byte lines: literal of 7, pattern of 3 x 2, solid 5 of FF, 6 of 00.
        const uint8_t lit[7] = {uint8_t(line), 1, 2, 3, 4, 5, 6};
        records.insert(records.end(), {0x80, 7});
        records.insert(records.end(), lit, lit + 7);
        records.insert(records.end(), {0x00, 3, 0xA5, uint8_t(line)});
        records.insert(records.end(), {0x85, 0x06});
        expected.insert(expected.end(), lit, lit + 7);
        for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {0xA5, uint8_t(line)});
        expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
    }
    for (int32_t blockSize : {1, 2, 5, 32, 33, 4096}) {
        for (int32_t chunk : {1, 7, 1 << 20}) {
            SCOPED_TRACE("block " + std::to_string(blockSize) + " chunk " + std::to_string(chunk));
            MemoryInput input{records, 0, std::min(blockSize, chunk), {}};
            // One source serves all 40 lines, since bytes buffered beyond one line are the start
            // of the next.
            auto src = gemimg::makeByteSource(refillFromMemory, &input);
            Bytes all;
            for (int line = 0; line < 40; ++line) {
                Bytes out(24);
                ASSERT_EQ(gemimg::decodeLine(src, shapeOf(2, out.size()), out.data()).status, gemimg::ReadStatus::ok);
                all.insert(all.end(), out.begin(), out.end());
            }
            EXPECT_EQ(all, expected);
        }
    }
}

// Records that store nothing cannot keep the decoder going once the input
// has ended: it reports the end, and asks for no more input after that.
TEST(Decoder, EndlessEmptyRecordsEndAtTheEndOfInput) {
    // In the last unit, 00 07 is a complete record when the pattern length is 0. Its third byte
    // therefore opens the next record, which begins 00 00 across the joint between two units.
    for (const Bytes &unit : {Bytes{0x80, 0x00}, Bytes{0x00, 0x00, 0x00, 0x00}, Bytes{0x00, 0x07, 0x00}}) {
        Bytes records;
        for (int i = 0; i < 1000; ++i) records.insert(records.end(), unit.begin(), unit.end());
        MemoryInput input{records, 0, 64, {}};
        auto src = gemimg::makeByteSource(refillFromMemory, &input);
        Bytes line(4);
        // Pattern length 0 makes 00 07 00 store nothing too.
        EXPECT_EQ(gemimg::decodeLine(src, shapeOf(0, 4), line.data()).status, gemimg::ReadStatus::ended);
        // Taken after the first end, so the second call has to report the end from the source's
        // own state, without another refill.
        const int refills = input.refills;
        EXPECT_EQ(gemimg::decodeLine(src, shapeOf(0, 4), line.data()).status, gemimg::ReadStatus::ended);
        EXPECT_EQ(input.refills, refills);
    }
}

// Each of the three shapes has zero line bytes, through no plane bytes or no planes. The null
// destination must not be written to, and the refill count shows that neither creating the source
// nor looking for a repeat record reads ahead.
TEST(Decoder, EmptyLineTakesNoInput) {
    MemoryInput input{{0x84}, 0, 8, {}};
    auto src = gemimg::makeByteSource(refillFromMemory, &input);
    EXPECT_EQ(gemimg::decodeLine(src, shapeOf(1, 0), nullptr).status, gemimg::ReadStatus::ok);
    EXPECT_EQ(gemimg::decodeLine(src, shapeOf(1, 0, 8), nullptr).status, gemimg::ReadStatus::ok);
    EXPECT_EQ(gemimg::decodeLine(src, shapeOf(1, 5, 0), nullptr).status, gemimg::ReadStatus::ok);
    EXPECT_EQ(input.refills, 0);
}

} // namespace

namespace {

// Random streams decode as the reference decodes them, line after line, with
// blocks and reads of any size; a stream cut short ends as the reference's.
TEST(Decoder, MatchesTheByteByByteDefinition) {
    // The fixed seed repeats the same draws on each run, so a trial number in a failure can be
    // found again. Adding or moving a draw changes the trials after it.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 800; ++trial) {
        gemimg::LineShape shape;
        shape.patternLength = std::array<uint32_t, 5>{0, 1, 2, 3, 5}[rng() % 5];
        shape.planes = std::array<uint32_t, 6>{1, 1, 2, 4, 8, 15}[rng() % 6];
        shape.planeBytes = rng() % 4 ? 1 + rng() % 300 : 1 + rng() % 20;
        if (shape.planes == 1 && rng() % 4 == 0) {
            shape.unit = 3; // Ventura's pixels
            shape.patternLength = 3;
        }
        const int lines = 1 + static_cast<int>(rng() % 6);
        Bytes records = randomRecords(rng, shape, lines);
        // Cuts about a quarter of the streams to a random length from 0 to the full size. The
        // added 1 keeps the full length possible and avoids a modulo by zero for an empty stream.
        if (rng() % 4 == 0) records.resize(rng() % (records.size() + 1));
        const int32_t blockSize = std::array<int32_t, 6>{1, 3, 37, 256, 4096, 1 << 20}[rng() % 6];
        const int32_t chunk = rng() % 3 ? 1 << 20 : 1 + static_cast<int32_t>(rng() % 50);
        SCOPED_TRACE("trial " + std::to_string(trial) + " planes " + std::to_string(shape.planes) + " block " +
                     std::to_string(blockSize) + " chunk " + std::to_string(chunk));

        MemoryInput input{records, 0, std::min(blockSize, chunk), {}};
        auto src = gemimg::makeByteSource(refillFromMemory, &input);
        // The reference's own position in the records, which it moves past each line it decodes.
        // It is kept apart from the input's position so that the two can be compared.
        size_t at = 0;
        const size_t lineBytes = shape.lineBytes();
        for (int line = 0; line < lines; ++line) {
            const ReferenceLine want = referenceDecode(records, at, shape);
            // Guard bytes past the line show a store beyond it.
            Bytes got(lineBytes + 64, 0xEE);
            const gemimg::LineDecode d = gemimg::decodeLine(src, shape, got.data());
            // Checked before the status, so a store past the end is also reported for a line whose
            // input ran out.
            ASSERT_EQ(Bytes(got.begin() + static_cast<long>(lineBytes), got.end()), Bytes(64, 0xEE))
                << "stored past line " << line;
            got.resize(lineBytes);
            ASSERT_EQ(d.status, want.status) << "line " << line;
            // Both decoders have reported the end here, and the contents of an unfinished line are
            // not compared.
            if (want.status != gemimg::ReadStatus::ok) break;
            ASSERT_EQ(got, want.line) << "line " << line;
            ASSERT_EQ(d.copies, want.copies) << "line " << line;
            // Equal bytes alone would not show that both stopped at the same record, for example
            // after a cut one. This ties the two positions together before the next line starts.
            ASSERT_EQ(input.at - (src.filled - src.position), at) << "bytes taken by line " << line;
        }
    }
}

} // namespace
