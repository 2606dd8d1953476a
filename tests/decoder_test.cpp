#include "img/reader/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "gemimg/gemimg.h"
#include "support/files.h"

using testing_support::Bytes;

namespace {

// Input in memory, delivered at most `chunk` bytes per refill, each refill
// in a block of its own and of exactly that size, so that reading past what
// a refill delivered is caught.
struct MemoryInput {
    Bytes data;
    size_t at = 0;
    int32_t chunk = 0;
    Bytes block;
    int refills = 0;
};

ptrdiff_t refillFromMemory(void *context, const uint8_t **data) {
    auto *in = static_cast<MemoryInput *>(context);
    ++in->refills;
    const size_t n = std::min(static_cast<size_t>(in->chunk), in->data.size() - in->at);
    const auto from = in->data.begin() + static_cast<long>(in->at);
    in->block = Bytes(from, from + static_cast<long>(n));
    in->at += n;
    *data = in->block.data();
    return static_cast<ptrdiff_t>(n);
}

struct Decoded {
    gemimg::ReadStatus status;
    uint32_t copies;
    Bytes line;
};

Decoded decode(const Bytes &records, uint32_t patternLength, size_t lineBytes, int32_t blockSize,
               int32_t chunk = 1 << 20) {
    MemoryInput input{records, 0, std::min(blockSize, chunk), {}};
    gemimg::ByteSource src = gemimg::makeByteSource(refillFromMemory, &input);
    // One guard byte past the line shows any store beyond it.
    Bytes line(lineBytes + 1, 0xEE);
    const gemimg::LineDecode r = gemimg::decodeLine(src, patternLength, line.data(), lineBytes);
    EXPECT_EQ(line.back(), 0xEE) << "stored past the line";
    line.pop_back();
    return {r.status, r.copies, line};
}

struct RecordCase {
    const char *name;
    Bytes records;
    uint32_t patternLength;
    size_t lineBytes;
    gemimg::ReadStatus status;
    Bytes line; // checked on success
    uint32_t copies;
};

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
    {"SolidOverrun", {0x85}, 1, 4, gemimg::ReadStatus::overrun, {}, 1},
    {"LiteralOverrunByOne", {0x80, 0x05, 1, 2, 3, 4, 5}, 1, 4, gemimg::ReadStatus::overrun, {}, 1},
    {"PatternOverrunByOne", {0x00, 0x03, 0xAA, 0xBB}, 2, 5, gemimg::ReadStatus::overrun, {}, 1},
    {"HugePatternOverrun", {0x00, 0xFF, 0xAA}, 65535, 4, gemimg::ReadStatus::overrun, {}, 1},
    {"SecondRecordOverruns", {0x83, 0x02}, 1, 4, gemimg::ReadStatus::overrun, {}, 1},
    {"EndsInsideLiteral", {0x80, 0x04, 0x12, 0x34}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsInsidePattern", {0x00, 0x02, 0x12}, 2, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsAfterRecordByte", {0x80}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsInsideRepeat", {0x00, 0x00, 0xFF}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"EndsBeforeLineIsFull", {0x82}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
    {"NoInput", {}, 1, 4, gemimg::ReadStatus::ended, {}, 1},
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, DecodesAlikeWithAnyBlockSize) {
    const RecordCase &c = GetParam();
    for (int32_t blockSize : {1, 2, 3, 32, 4096}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        const Decoded d = decode(c.records, c.patternLength, c.lineBytes, blockSize);
        EXPECT_EQ(d.status, c.status);
        if (c.status == gemimg::ReadStatus::ok) {
            EXPECT_EQ(d.line, c.line);
            EXPECT_EQ(d.copies, c.copies);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Decoder, RecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A stream of many lines, decoded with every small block size and with reads
// that deliver fewer bytes than asked, gives the same lines.
TEST(Decoder, RecordsStraddlingRefillsDecodeAlike) {
    Bytes records;
    Bytes expected;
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
            auto src = gemimg::makeByteSource(refillFromMemory, &input);
            Bytes all;
            for (int line = 0; line < 40; ++line) {
                Bytes out(24);
                ASSERT_EQ(gemimg::decodeLine(src, 2, out.data(), out.size()).status, gemimg::ReadStatus::ok);
                all.insert(all.end(), out.begin(), out.end());
            }
            EXPECT_EQ(all, expected);
        }
    }
}

// Records that store nothing cannot keep the decoder going once the input
// has ended: it reports the end, and asks for no more input after that.
TEST(Decoder, EndlessEmptyRecordsEndAtTheEndOfInput) {
    for (const Bytes &unit : {Bytes{0x80, 0x00}, Bytes{0x00, 0x00, 0x00, 0x00}, Bytes{0x00, 0x07, 0x00}}) {
        Bytes records;
        for (int i = 0; i < 1000; ++i) records.insert(records.end(), unit.begin(), unit.end());
        MemoryInput input{records, 0, 64, {}};
        auto src = gemimg::makeByteSource(refillFromMemory, &input);
        Bytes line(4);
        // Pattern length 0 makes 00 07 00 store nothing too.
        EXPECT_EQ(gemimg::decodeLine(src, 0, line.data(), 4).status, gemimg::ReadStatus::ended);
        const int refills = input.refills;
        EXPECT_EQ(gemimg::decodeLine(src, 0, line.data(), 4).status, gemimg::ReadStatus::ended);
        EXPECT_EQ(input.refills, refills);
    }
}

TEST(Decoder, EmptyLineTakesNoInput) {
    MemoryInput input{{0x84}, 0, 8, {}};
    auto src = gemimg::makeByteSource(refillFromMemory, &input);
    EXPECT_EQ(gemimg::decodeLine(src, 1, nullptr, 0).status, gemimg::ReadStatus::ok);
    EXPECT_EQ(input.refills, 0);
}

} // namespace

namespace {

// The decoder written the plain way, a byte at a time over the whole input,
// as the reference for the block-at-a-time one.
struct ReferenceLine {
    gemimg::ReadStatus status = gemimg::ReadStatus::ok;
    uint32_t copies = 1;
    Bytes line;
};

ReferenceLine referenceDecode(const Bytes &in, size_t &at, uint32_t patternLength, size_t lineBytes) {
    ReferenceLine r;
    r.line.assign(lineBytes, 0);
    size_t x = 0;
    auto next = [&](uint8_t &b) {
        if (at >= in.size()) return false;
        b = in[at++];
        return true;
    };
    while (x < lineBytes) {
        uint8_t c, k;
        if (!next(c)) return {gemimg::ReadStatus::ended, 1, {}};
        if (c != 0x00 && c != 0x80) {
            const size_t n = c & 0x7F;
            if (n > lineBytes - x) return {gemimg::ReadStatus::overrun, 1, {}};
            for (size_t i = 0; i < n; ++i) r.line[x++] = c & 0x80 ? 0xFF : 0x00;
            continue;
        }
        if (!next(k)) return {gemimg::ReadStatus::ended, 1, {}};
        if (c == 0x80) {
            if (k > lineBytes - x) return {gemimg::ReadStatus::overrun, 1, {}};
            for (size_t i = 0; i < k; ++i)
                if (!next(r.line[x++])) return {gemimg::ReadStatus::ended, 1, {}};
        } else if (k == 0) {
            uint8_t flag, count;
            if (!next(flag) || !next(count)) return {gemimg::ReadStatus::ended, 1, {}};
            if (x == 0 && flag == 0xFF) r.copies = count > 1 ? count : 1;
        } else {
            if (size_t{k} * patternLength > lineBytes - x) return {gemimg::ReadStatus::overrun, 1, {}};
            Bytes pattern(patternLength);
            for (auto &b : pattern)
                if (!next(b)) return {gemimg::ReadStatus::ended, 1, {}};
            for (size_t i = 0; i < k; ++i)
                for (uint8_t b : pattern) r.line[x++] = b;
        }
    }
    return r;
}

// Records for lines of lineBytes bytes, of every kind and of lengths that
// end near the end of the line; now and then one that overruns it.
Bytes randomRecords(std::mt19937 &rng, uint32_t patternLength, size_t lineBytes, int lines) {
    Bytes out;
    auto length = [&](size_t most) -> size_t {
        if (most == 0) return 0;
        // Short ones mostly, long ones often enough, and the whole rest.
        switch (rng() % 4) {
        case 0: return most;
        case 1: return rng() % most + 1;
        default: return rng() % std::min<size_t>(most, 12) + 1;
        }
    };
    for (int line = 0; line < lines; ++line) {
        if (rng() % 8 == 0) out.insert(out.end(), {0x00, 0x00, 0xFF, static_cast<uint8_t>(rng())});
        size_t left = lineBytes;
        while (left > 0) {
            const bool overrun = rng() % 500 == 0;
            switch (rng() % 6) {
            case 0:
            case 1: {
                const size_t n = overrun ? std::min<size_t>(left + 1, 127) : length(std::min<size_t>(left, 127));
                out.push_back(static_cast<uint8_t>(n | (rng() & 1 ? 0x80 : 0)));
                if (n > left) return out;
                left -= n;
                break;
            }
            case 2:
            case 3: {
                const size_t n = overrun ? std::min<size_t>(left + 1, 255) : length(std::min<size_t>(left, 255));
                out.insert(out.end(), {0x80, static_cast<uint8_t>(n)});
                for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
                if (n > left) return out;
                left -= n;
                break;
            }
            case 4: {
                if (patternLength == 0 || patternLength > left) break;
                const size_t most = std::min<size_t>(left / patternLength, 255);
                const size_t k = overrun ? most + 1 : length(most);
                if (k == 0 || k > 255) break;
                out.insert(out.end(), {0x00, static_cast<uint8_t>(k)});
                for (uint32_t i = 0; i < patternLength; ++i) out.push_back(static_cast<uint8_t>(rng()));
                if (k * patternLength > left) return out;
                left -= k * patternLength;
                break;
            }
            default: // four bytes that store nothing
                out.insert(out.end(), {0x00, 0x00, static_cast<uint8_t>(rng() % 2 ? 0xFF : rng()),
                                       static_cast<uint8_t>(rng())});
                break;
            }
        }
    }
    return out;
}

// Random streams decode as the reference decodes them, line after line, with
// blocks and reads of any size; a stream cut short ends as the reference's.
TEST(Decoder, MatchesTheByteByByteDefinition) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 600; ++trial) {
        const uint32_t patternLength = std::array<uint32_t, 5>{0, 1, 2, 3, 5}[rng() % 5];
        const size_t lineBytes = rng() % 4 ? 1 + rng() % 700 : 1 + rng() % 40;
        const int lines = 1 + static_cast<int>(rng() % 6);
        Bytes records = randomRecords(rng, patternLength, lineBytes, lines);
        if (rng() % 4 == 0) records.resize(rng() % (records.size() + 1));
        const int32_t blockSize = std::array<int32_t, 6>{1, 3, 37, 256, 4096, 1 << 20}[rng() % 6];
        const int32_t chunk = rng() % 3 ? 1 << 20 : 1 + static_cast<int32_t>(rng() % 50);
        SCOPED_TRACE("trial " + std::to_string(trial) + " block " + std::to_string(blockSize) + " chunk " +
                     std::to_string(chunk));

        MemoryInput input{records, 0, std::min(blockSize, chunk), {}};
        auto src = gemimg::makeByteSource(refillFromMemory, &input);
        size_t at = 0;
        for (int line = 0; line < lines; ++line) {
            const ReferenceLine want = referenceDecode(records, at, patternLength, lineBytes);
            // Guard bytes past the line show a store beyond it.
            Bytes got(lineBytes + 64, 0xEE);
            const gemimg::LineDecode d = gemimg::decodeLine(src, patternLength, got.data(), lineBytes);
            ASSERT_EQ(Bytes(got.begin() + static_cast<long>(lineBytes), got.end()), Bytes(64, 0xEE))
                << "stored past line " << line;
            got.resize(lineBytes);
            ASSERT_EQ(d.status, want.status) << "line " << line;
            if (want.status != gemimg::ReadStatus::ok) break;
            ASSERT_EQ(got, want.line) << "line " << line;
            ASSERT_EQ(d.copies, want.copies) << "line " << line;
        }
    }
}

} // namespace
