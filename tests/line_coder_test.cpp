// The colour encoder's parts in the core: the shortest-record planner, rows
// split into planes, true-colour lines and line repeats.

#include "img/writer/line_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "img/writer/one_plane_coder.h"
#include "img/writer/image_writer.h"
#include "support/files.h"
#include "support/references.h"

using testing_support::Bytes;
using testing_support::cat;
using testing_support::repeat;
using testing_support::decodeRecords;
using testing_support::optimumRecordBytes;
using namespace gemimg;

namespace {

bool collect(void *context, const uint8_t *data, int32_t count) {
    auto *out = static_cast<Bytes *>(context);
    out->insert(out->end(), data, data + count);
    return true;
}

struct Planned {
    size_t size = 0; // what planSegment said
    Bytes records;   // what putSegment wrote
};

// A small buffer, so that records also cross the sink's flushes.
Planned plan(const Bytes &segment, uint32_t patternLength) {
    std::vector<uint32_t> cost(segment.size() + 1);
    std::vector<uint8_t> choice(segment.size() + 1);
    Planned p;
    p.size = planSegment(segment.data(), segment.size(), patternLength, cost.data(), choice.data());
    uint8_t buffer[7];
    ByteSink sink = makeByteSink(buffer, sizeof buffer, collect, &p.records);
    putSegment(segment.data(), segment.size(), patternLength, choice.data(), sink);
    flushSink(sink);
    return p;
}

// Bytes with no two equal neighbours and no value 00 or FF.
Bytes distinct(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(1 + i % 254);
    return b;
}

Bytes from(const Bytes &b, size_t at) { return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.end()); }

// A segment the way pictures make them: runs of solid and other bytes,
// repeated short patterns and noise, from a small alphabet so that all of
// them meet.
Bytes structured(std::mt19937 &rng, size_t n) {
    static const uint8_t alphabet[] = {0x00, 0xFF, 0x12, 0x34, 0xAA, 0x55};
    Bytes b;
    while (b.size() < n) {
        const uint32_t kind = rng() % 4;
        const size_t len = 1 + rng() % (rng() % 8 == 0 ? 300 : 12);
        if (kind == 0) {
            b.insert(b.end(), len, alphabet[rng() % 6]);
        } else if (kind == 1) {
            const Bytes unit = {alphabet[rng() % 6], alphabet[rng() % 6], alphabet[rng() % 6]};
            const size_t width = 1 + rng() % 3;
            for (size_t i = 0; i < len; ++i) b.push_back(unit[i % width]);
        } else {
            for (size_t i = 0; i < len; ++i) b.push_back(kind == 2 ? alphabet[rng() % 6] : static_cast<uint8_t>(rng()));
        }
    }
    b.resize(n);
    return b;
}

// ---- The planner ------------------------------------------------------------

struct RecordCase {
    const char *name;
    Bytes segment;
    uint32_t patternLength;
    Bytes records;
};

const RecordCase kRecordCases[] = {
    {"one clear byte is a solid run", {0x00}, 1, {0x01}},
    {"one set byte is a solid run", {0xFF}, 1, {0x81}},
    {"one other byte is a literal", {0xAA}, 1, {0x80, 0x01, 0xAA}},
    {"solid runs", {0x00, 0x00, 0xFF, 0xFF, 0xFF}, 1, {0x02, 0x83}},
    {"a pattern run of one byte", {0x12, 0x12, 0x12}, 1, {0x00, 0x03, 0x12}},
    {"two equal bytes stay in a literal where that is shorter", {0x12, 0x34, 0x34}, 1, {0x80, 0x03, 0x12, 0x34, 0x34}},
    {"a literal between solid runs", {0x00, 0x00, 0x12, 0x34, 0xFF, 0xFF}, 1, {0x02, 0x80, 0x02, 0x12, 0x34, 0x82}},
    {"solid runs split at 127", Bytes(300, 0x00), 1, {0x7F, 0x7F, 0x2E}},
    {"pattern runs split at 255", Bytes(600, 0xAB), 1, {0x00, 0xFF, 0xAB, 0x00, 0xFF, 0xAB, 0x00, 0x5A, 0xAB}},
    {"a pattern of two bytes", repeat({0xAA, 0x55}, 4), 2, {0x00, 0x04, 0xAA, 0x55}},
    {"a pattern of a pixel", repeat({0x10, 0x20, 0x30}, 3), 3, {0x00, 0x03, 0x10, 0x20, 0x30}},
    {"the pattern that covers it all", repeat({0x00, 0xFF}, 6), 2, {0x00, 0x06, 0x00, 0xFF}},
    {"a solid run stops short for a pattern", {0xFF, 0xFF, 0x00, 0x00, 0x34, 0x00, 0x34}, 2,
     {0x82, 0x01, 0x00, 0x02, 0x00, 0x34}},
    {"a literal of 255", distinct(255), 1, cat({{0x80, 0xFF}, distinct(255)})},
    {"literals split at 255", distinct(300),
     1, cat({{0x80, 0xFF}, distinct(255), {0x80, 0x2D}, from(distinct(300), 255)})},
    {"nothing", {}, 1, {}},
};

TEST(LineCoder, ShortestRecordsForKnownSegments) {
    for (const RecordCase &c : kRecordCases) {
        SCOPED_TRACE(c.name);
        const Planned p = plan(c.segment, c.patternLength);
        EXPECT_EQ(p.records, c.records);
        EXPECT_EQ(p.size, c.records.size());
    }
}

// On short segments of every kind the records are as short as any cut of
// the segment into records can be, decode back to the segment, and are as
// long as the planner said.
TEST(LineCoder, AsShortAsAnyCutOfShortSegments) {
    std::mt19937 rng(11);
    for (int t = 0; t < 20000; ++t) {
        const uint32_t p = 1 + static_cast<uint32_t>(rng() % 4);
        const Bytes segment = structured(rng, 1 + rng() % 60);
        const Planned planned = plan(segment, p);
        Bytes back;
        ASSERT_TRUE(decodeRecords(planned.records, p, segment.size(), back)) << "trial " << t;
        ASSERT_EQ(back, segment) << "trial " << t;
        ASSERT_EQ(planned.size, planned.records.size()) << "trial " << t;
        ASSERT_EQ(planned.size, optimumRecordBytes(segment, p)) << "trial " << t << ", pattern length " << p;
    }
}

// Long segments: exact round trips, and never longer than the one-plane
// encoder that fltSave uses, whose records are a cut the planner may take.
TEST(LineCoder, LongSegmentsComeBackAndBeatTheOnePlaneEncoder) {
    std::mt19937 rng(12);
    for (int t = 0; t < 400; ++t) {
        const Bytes segment = structured(rng, 1 + rng() % 3000);
        for (uint32_t p : {1u, 2u, 3u}) {
            const Planned planned = plan(segment, p);
            Bytes back;
            ASSERT_TRUE(decodeRecords(planned.records, p, segment.size(), back)) << "trial " << t;
            ASSERT_EQ(back, segment) << "trial " << t;
            ASSERT_EQ(planned.size, planned.records.size());
            // Literals are planned without their limit: at most two bytes
            // over the best for every 255 bytes of literal.
            ASSERT_LE(planned.size, optimumRecordBytes(segment, p) + 2 * (segment.size() / 255)) << "trial " << t;
        }
        Bytes greedy;
        Bytes buffer(1 << 16);
        ByteSink sink = makeByteSink(buffer.data(), static_cast<int32_t>(buffer.size()), collect, &greedy);
        encodeRow(segment.data(), segment.size(), false, sink);
        flushSink(sink);
        EXPECT_LE(plan(segment, 1).size, greedy.size()) << "trial " << t;
    }
}

TEST(LineCoder, LinesAreCodedSegmentBySegment) {
    // Two planes of 3 bytes: the run of 00 across their boundary is cut
    // there.
    const Bytes line = {0x12, 0x00, 0x00, 0x00, 0x00, 0x34};
    const LineLayout layout{2, 3};
    std::vector<uint32_t> storage(planWorkBytes(layout) / 4 + 1);
    LinePlan p = makeLinePlan(layout, storage.data());
    EXPECT_EQ(planLine(line.data(), layout, 1, p), 8u);
    Bytes out;
    uint8_t buffer[64];
    ByteSink sink = makeByteSink(buffer, sizeof buffer, collect, &out);
    putLine(line.data(), layout, 1, p, sink);
    flushSink(sink);
    EXPECT_EQ(out, (Bytes{0x80, 0x01, 0x12, 0x02, 0x02, 0x80, 0x01, 0x34}));
}

// ---- Rows into lines --------------------------------------------------------

ImageFormat formatOf(uint32_t planes, uint32_t width) {
    ImageFormat f;
    f.planes = planes;
    f.width = width;
    f.height = 1;
    f.ximg = planes != 1;
    return f;
}

Bytes lineOf(const Bytes &row, uint32_t planes, uint32_t width) {
    const ImageFormat f = formatOf(planes, width);
    Bytes line(lineLayoutFor(f).lineBytes(), 0xEE);
    rowToLine(row.data(), f, line.data());
    return line;
}

struct SplitCase {
    const char *name;
    uint32_t planes, width;
    Bytes row, line;
};

const SplitCase kSplitCases[] = {
    // Pixels 1, 2, 3, 0, 1, 2, 3, 0: plane 0 holds bit 0 of each.
    {"2 planes", 2, 8, {0x6C, 0x6C}, {0xAA, 0x66}},
    // Pixel 0 is 8 and pixel 15 is 1: the first plane holds bit 0.
    {"4 planes", 4, 16, {0x80, 0, 0, 0, 0, 0, 0, 0x01}, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}},
    {"8 planes", 8, 8, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
     {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}},
    // Width 9: the row's bits past the width are ignored, the planes' are
    // chosen to repeat the byte before.
    {"4 planes, width 9, tail", 4, 9, {0xFF, 0xFF, 0xFF, 0xFF, 0xF7}, Bytes(8, 0xFF)},
    {"4 planes, width 10, tail", 4, 10, {0xFF, 0xFF, 0xFF, 0xFF, 0xF7},
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}},
    {"1 plane, tail repeats the byte before", 1, 10, {0xAA, 0x80}, {0xAA, 0xAA}},
    {"1 plane, tail of set bits", 1, 10, {0x12, 0xC0}, {0x12, 0xFF}},
    {"1 plane, tail cleared", 1, 10, {0x12, 0x7F}, {0x12, 0x40}},
    {"1 plane, whole bytes as they are", 1, 16, {0x12, 0x7F}, {0x12, 0x7F}},
    {"true colour rounds to 16 pixels with the last one", 24, 1, {1, 2, 3},
     cat({repeat({1, 2, 3}, 16)})},
};

TEST(ImageEncoder, RowsSplitIntoPlanes) {
    for (const SplitCase &c : kSplitCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineOf(c.row, c.planes, c.width), c.line);
    }
}

TEST(ImageEncoder, TrueColourLinesHoldSixteenPixelsAtATime) {
    const std::pair<uint32_t, size_t> cases[] = {{1, 48}, {15, 48}, {16, 48}, {17, 96}, {0, 0}, {1000, 3024}};
    for (auto [width, bytes] : cases) {
        const ImageFormat f = formatOf(24, width);
        EXPECT_EQ(lineLayoutFor(f).lineBytes(), bytes) << width;
        EXPECT_EQ(lineLayoutFor(f).count, 1u) << "one segment";
    }
    Bytes row(17 * 3);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    const Bytes line = lineOf(row, 24, 17);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), line.begin()));
    for (size_t at = row.size(); at < line.size(); at += 3)
        EXPECT_TRUE(std::equal(line.begin() + at, line.begin() + at + 3, row.end() - 3)) << at;
}

// ---- Line repeats -----------------------------------------------------------

// Writes `count` copies of one line of a one-plane image of `width` bytes.
Bytes writeEqualLines(const Bytes &rowBytes, uint32_t count, bool repeats) {
    ImageFormat f = formatOf(1, static_cast<uint32_t>(rowBytes.size() * 8));
    f.height = count;
    std::vector<uint32_t> storage(lineWriterWorkBytes(f) / 4 + 1);
    LineWriter w = makeLineWriter(f, repeats, storage.data());
    Bytes out;
    uint8_t buffer[16];
    ByteSink sink = makeByteSink(buffer, sizeof buffer, collect, &out);
    for (uint32_t i = 0; i < count; ++i) {
        rowToLine(rowBytes.data(), f, lineToFill(w));
        pushLine(w, sink);
    }
    finishLines(w, sink);
    flushSink(sink);
    return out;
}

TEST(ImageEncoder, LineRepeatsWhereTheyAreShorter) {
    const Bytes literal = {0x80, 0x02, 0x12, 0x34};
    struct Case {
        const char *name;
        Bytes row;
        uint32_t count;
        bool repeats;
        Bytes file;
    } cases[] = {
        {"two rows are no shorter repeated", {0x12, 0x34}, 2, true, cat({literal, literal})},
        {"three rows", {0x12, 0x34}, 3, true, cat({{0x00, 0x00, 0xFF, 0x03}, literal})},
        {"255 rows is one repeat", {0x12, 0x34}, 255, true, cat({{0x00, 0x00, 0xFF, 0xFF}, literal})},
        {"300 rows take two", {0x12, 0x34}, 300, true,
         cat({{0x00, 0x00, 0xFF, 0xFF}, literal, {0x00, 0x00, 0xFF, 0x2D}, literal})},
        {"one row", {0x12, 0x34}, 1, true, literal},
        {"a line of one byte is written 5 times rather than repeated", {0x00, 0x00}, 5, true, Bytes(5, 0x02)},
        {"and repeated 6 times", {0x00, 0x00}, 6, true, {0x00, 0x00, 0xFF, 0x06, 0x02}},
        {"repeats off", {0x12, 0x34}, 3, false, cat({literal, literal, literal})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeEqualLines(c.row, c.count, c.repeats), c.file);
    }
}

TEST(ImageEncoder, PaletteLevelsComeBackForEveryByte) {
    for (uint32_t c = 0; c < 256; ++c) {
        const uint16_t word = ximgWord(static_cast<uint8_t>(c));
        EXPECT_LE(word, 1000u);
        EXPECT_EQ((word * 255u + 500u) / 1000u, c) << c;
    }
    EXPECT_EQ(ximgWord(0), 0);
    EXPECT_EQ(ximgWord(255), 1000);
    EXPECT_EQ(ximgWord(128), 502);
}

} // namespace
