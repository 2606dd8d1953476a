#include "img/writer/one_plane_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "fixtures/picture_rows.h"
#include "img/reader/decoder.h"
#include "support/files.h"
#include "support/references.h"

using testing_support::Bytes;
using testing_support::cat;
using testing_support::repeat;
using testing_support::referenceEncode;
using gemimg_fixtures::pictureRow;
using gemimg_fixtures::RowKind;

namespace {

struct Collected {
    Bytes bytes;
    std::vector<int32_t> flushes;
};

bool collect(void *context, const uint8_t *data, int32_t count) {
    auto *c = static_cast<Collected *>(context);
    c->bytes.insert(c->bytes.end(), data, data + count);
    c->flushes.push_back(count);
    return true;
}

Bytes encode(const Bytes &row, bool invert, int32_t capacity = 1 << 16) {
    Collected out;
    Bytes buffer(static_cast<size_t>(capacity));
    gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), capacity, collect, &out);
    gemimg::encodeRow(row.data(), row.size(), invert, sink);
    gemimg::flushSink(sink);
    return out.bytes;
}

struct EncodeCase {
    const char *name;
    Bytes row;
    bool invert;
    Bytes records;
};

const EncodeCase kEncodeCases[] = {
    {"ClearRun", {0, 0, 0, 0}, false, {0x04}},
    {"SetRun", {0xFF, 0xFF, 0xFF, 0xFF}, false, {0x84}},
    {"ClearRunInverted", {0, 0, 0, 0}, true, {0x84}},
    {"SetRunInverted", {0xFF, 0xFF, 0xFF, 0xFF}, true, {0x04}},
    {"PatternRun", {0x12, 0x12, 0x12}, false, {0x00, 0x03, 0x12}},
    {"PatternRunInverted", {0x12, 0x12, 0x12}, true, {0x00, 0x03, 0xED}},
    {"TwoEqualBytesAreARun", {0x12, 0x12}, false, {0x00, 0x02, 0x12}},
    {"Literal", {0x12, 0x34, 0x56}, false, {0x80, 0x03, 0x12, 0x34, 0x56}},
    {"LiteralInverted", {0x12, 0x34, 0x56}, true, {0x80, 0x03, 0xED, 0xCB, 0xA9}},
    {"LiteralThenRun", {0x12, 0x34, 0x34}, false, {0x80, 0x01, 0x12, 0x00, 0x02, 0x34}},
    {"ClearThenSet", {0, 0, 0xFF, 0xFF}, false, {0x02, 0x82}},
    {"SingleByteIsLiteral", {0xAA}, false, {0x80, 0x01, 0xAA}},
    {"SingleZeroIsLiteral", {0x00}, false, {0x80, 0x01, 0x00}},
    {"LongRunSplitsAt127", Bytes(200, 0x00), false, {0x7F, 0x49}},
    {"LeftoverByteGoesLiteral", Bytes(128, 0xFF), false, {0xFF, 0x80, 0x01, 0xFF}},
    {"ExactlyTwoRunsOf127", Bytes(254, 0x55), false, {0x00, 0x7F, 0x55, 0x00, 0x7F, 0x55}},
    {"LiteralFlushesAt126", repeat({0x55, 0xAA}, 65), false,
     cat({{0x80, 0x7E}, repeat({0x55, 0xAA}, 63), {0x80, 0x04}, repeat({0x55, 0xAA}, 2)})},
    {"Literal126ThenRun", cat({repeat({0x55, 0xAA}, 63), {0x33, 0x33}}), false,
     cat({{0x80, 0x7E}, repeat({0x55, 0xAA}, 63), {0x00, 0x02, 0x33}})},
    {"MixedInverted", {0, 0, 0x12, 0xFF, 0xFF, 0x34}, true, {0x82, 0x80, 0x01, 0xED, 0x02, 0x80, 0x01, 0xCB}},
    {"WorstCaseNineBytes", {0x01, 0x02, 0x02, 0x03}, false, {0x80, 0x01, 0x01, 0x00, 0x02, 0x02, 0x80, 0x01, 0x03}},
    {"EmptyRow", {}, false, {}},
};

void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, Records) {
    const EncodeCase &c = GetParam();
    EXPECT_EQ(encode(c.row, c.invert), c.records);
    // A tiny output buffer, flushed at every byte or two, gives the same bytes.
    EXPECT_EQ(encode(c.row, c.invert, 1), c.records);
    EXPECT_EQ(encode(c.row, c.invert, 2), c.records);
}

INSTANTIATE_TEST_SUITE_P(Encoder, EncodeTest, ::testing::ValuesIn(kEncodeCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Encoder, MatchesTheByteByByteDefinition) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const size_t w = rng() % 700;
        Bytes row(w);
        // Few distinct values make runs of every length likely.
        const unsigned alphabet = 1 + rng() % 4;
        const uint8_t values[4] = {0x00, 0xFF, 0x5A, static_cast<uint8_t>(rng())};
        size_t i = 0;
        while (i < w) {
            const size_t len = std::min<size_t>(w - i, rng() % 3 ? 1 + rng() % 4 : 1 + rng() % 300);
            std::fill_n(row.begin() + static_cast<long>(i), len, values[rng() % alphabet]);
            i += len;
        }
        const bool invert = rng() & 1;
        ASSERT_EQ(encode(row, invert), referenceEncode(row, invert)) << "trial " << trial;
    }
}

// Records are found 64 bytes at a time and short ones stored 32 bytes at a
// time: runs and literals of every length around those sizes and around the
// record limits, starting anywhere in a 64-byte block, followed by nothing,
// a literal or a run, keep the records of the definition, also when the
// buffer runs out beside them.
TEST(Encoder, RecordsAroundBlockAndRecordLimitsMatchTheDefinition) {
    const size_t runLengths[] = {2, 31, 32, 33, 63, 64, 65, 126, 127, 128, 129, 253, 254, 255, 256, 381, 382};
    const size_t literalLengths[] = {1, 2, 31, 32, 33, 34, 63, 64, 65, 125, 126, 127, 128, 252, 253};
    // A stretch of distinct bytes, no two neighbours equal.
    const auto distinct = [](size_t n, uint8_t from) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + 2 * i + 1);
        return b;
    };
    struct Body {
        bool run;
        size_t n;
    };
    std::vector<Body> bodies;
    for (size_t n : runLengths) bodies.push_back({true, n});
    for (size_t n : literalLengths) bodies.push_back({false, n});
    const Bytes afters[] = {{}, distinct(3, 0x40), Bytes(5, 0x33), cat({Bytes(2, 0x77), distinct(40, 0x11)})};
    for (size_t offset = 0; offset <= 66; ++offset)
        for (const Body &body : bodies)
            for (const uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}})
                for (const Bytes &after : afters) {
                    const Bytes middle = body.run ? Bytes(body.n, v) : distinct(body.n, v);
                    const Bytes row = cat({distinct(offset, 0x21), middle, after});
                    for (int32_t capacity : {37, 1 << 16}) {
                        ASSERT_EQ(encode(row, false, capacity), referenceEncode(row, false))
                            << "offset " << offset << (body.run ? " run " : " literal ") << body.n << " of "
                            << int{v} << ", then " << after.size() << " bytes, buffer " << capacity;
                        ASSERT_EQ(encode(row, true, capacity), referenceEncode(row, true));
                    }
                }
}

// Long rows: many blocks of 64 bytes, runs and literals across their edges.
TEST(Encoder, WideRowsMatchTheDefinition) {
    std::mt19937 rng(11);
    for (size_t w : {4095u, 4096u, 4097u, 8192u, 20000u}) {
        Bytes row(w);
        size_t i = 0;
        while (i < w) {
            const size_t len = std::min<size_t>(w - i, 1 + rng() % 200);
            const bool run = rng() & 1;
            for (size_t k = 0; k < len; ++k)
                row[i + k] = run ? static_cast<uint8_t>(len) : static_cast<uint8_t>(rng());
            i += len;
        }
        ASSERT_EQ(encode(row, false), referenceEncode(row, false)) << "width " << w;
    }
}

// Blank and solid rows take a shortcut of their own: every width, either
// value, inverted or not, through buffers of any size, gives the records of
// the definition (a lone last byte included).
TEST(Encoder, SolidRowsMatchTheDefinition) {
    for (size_t w = 1; w <= 800; ++w)
        for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}})
            for (bool invert : {false, true})
                for (int32_t capacity : {1, 2, 3, 4096}) {
                    const Bytes row(w, v);
                    ASSERT_EQ(encode(row, invert, capacity), referenceEncode(row, invert))
                        << "width " << w << " value " << int{v} << " invert " << invert << " buffer " << capacity;
                }
}

Bytes randomRow(std::mt19937 &rng, size_t w) {
    Bytes row(w);
    const uint8_t values[4] = {0x00, 0xFF, 0x5A, static_cast<uint8_t>(rng())};
    size_t i = 0;
    while (i < w) {
        const size_t len = std::min<size_t>(w - i, rng() % 3 ? 1 + rng() % 4 : 1 + rng() % 300);
        std::fill_n(row.begin() + static_cast<long>(i), len, values[rng() % 4]);
        i += len;
    }
    return row;
}

// Many rows through one buffer of any size: the records are the rows' own,
// one after another, and the buffer goes out exactly when it is full.
TEST(Encoder, RowsAcrossBufferFlushesMatchTheDefinition) {
    std::mt19937 rng(8);
    for (int32_t capacity : {1, 7, 300, 2048, 32768}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        Collected out;
        Bytes buffer(static_cast<size_t>(capacity));
        gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), capacity, collect, &out);
        Bytes expected;
        for (int r = 0; r < 60; ++r) {
            const Bytes row = randomRow(rng, rng() % 900);
            const bool invert = rng() & 1;
            gemimg::encodeRow(row.data(), row.size(), invert, sink);
            const Bytes want = referenceEncode(row, invert);
            expected.insert(expected.end(), want.begin(), want.end());
        }
        gemimg::flushSink(sink);
        ASSERT_EQ(out.bytes, expected);
        ASSERT_FALSE(out.flushes.empty());
        for (size_t i = 0; i + 1 < out.flushes.size(); ++i) ASSERT_EQ(out.flushes[i], capacity) << "flush " << i;
        EXPECT_LT(out.flushes.back(), capacity + 1);
    }
}

// A sink whose buffer already holds `prefill` bytes when the row begins,
// with guard bytes behind its end that no store may touch.
struct PrefilledSink {
    static constexpr size_t kGuard = 256;
    Collected out;
    Bytes memory;
    gemimg::ByteSink sink;

    PrefilledSink(int32_t capacity, int32_t prefill) : memory(static_cast<size_t>(capacity) + kGuard, 0xA5) {
        sink = gemimg::makeByteSink(memory.data(), capacity, collect, &out);
        sink.fill = prefill;
    }
    bool guardIntact() const {
        return std::all_of(memory.end() - kGuard, memory.end(), [](uint8_t b) { return b == 0xA5; });
    }
    // What the sink wrote after the bytes it held before the row.
    Bytes written(int32_t prefill) {
        gemimg::flushSink(sink);
        return Bytes(out.bytes.begin() + prefill, out.bytes.end());
    }
};

// However full the sink's buffer is when a row begins, the row's records
// are those of the definition, and nothing is stored past the buffer: every
// offset from the buffer's start, and every offset that leaves the row's
// records (and more) for the end of the buffer, with the filter's buffer
// and a smaller one. A noisy row's long literals once took more of the
// buffer than the room checked for a block, and the stores after them ran
// past its end.
TEST(Encoder, RowsMatchTheDefinitionHoweverFullTheBufferIs) {
    std::mt19937 rng(22);
    struct RowCase {
        const char *name;
        Bytes row;
    };
    const RowCase rows[] = {
        {"noise, 4960 pixels", pictureRow(RowKind::noise, rng, 620)},
        {"noise, 16000 pixels", pictureRow(RowKind::noise, rng, 2000)},
        {"record limits", pictureRow(RowKind::recordLimits, rng, 1500)},
        {"noise then runs", cat({pictureRow(RowKind::noise, rng, 700), pictureRow(RowKind::recordLimits, rng, 700)})},
        {"mixed", pictureRow(RowKind::mixed, rng, 3000)},
    };
    for (const RowCase &c : rows)
        for (const bool invert : {false, true}) {
            const Bytes want = referenceEncode(c.row, invert);
            for (const int32_t capacity : {32768, 4096}) {
                std::vector<int32_t> offsets;
                for (int32_t k = 0; k <= 400; ++k) offsets.push_back(k);
                const auto span = static_cast<int32_t>(want.size() + 400);
                for (int32_t k = std::max(401, capacity - span); k < capacity; ++k) offsets.push_back(k);
                for (const int32_t prefill : offsets) {
                    PrefilledSink s(capacity, prefill);
                    gemimg::encodeRow(c.row.data(), c.row.size(), invert, s.sink);
                    ASSERT_TRUE(s.guardIntact()) << c.name << ", buffer " << capacity << " holding " << prefill;
                    ASSERT_EQ(s.written(prefill), want)
                        << c.name << ", invert " << invert << ", buffer " << capacity << " holding " << prefill;
                }
            }
        }
}

// What the encoder writes, the decoder reads back to the row.
TEST(Encoder, DecodesBack) {
    std::mt19937 rng(9);
    for (size_t w : {1u, 2u, 126u, 127u, 128u, 255u, 620u, 5000u}) {
        Bytes row(w);
        for (auto &v : row) v = rng() % 5 ? 0 : static_cast<uint8_t>(rng());
        const Bytes records = encode(row, false);
        auto src = gemimg::byteSourceOver(records.data(), records.size());
        Bytes line(w);
        gemimg::LineShape shape;
        shape.patternLength = 1;
        shape.planeBytes = w;
        ASSERT_EQ(gemimg::decodeLine(src, shape, line.data()).status, gemimg::ReadStatus::ok);
        EXPECT_EQ(line, row);
        EXPECT_EQ(src.position, src.filled) << "the row used every record byte";
    }
}

} // namespace
