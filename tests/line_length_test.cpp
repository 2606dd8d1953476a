// 24-plane lines of both lengths a writer uses, 3 × (width rounded up to 16)
// and 3 × (width rounded up to 8): made files of each, read by the filter,
// the codec from memory, from a stream and from fed input, and the
// reference decoder, which must all take the length the records show, and
// the picture with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fixtures/reference_decoder.h"
#include "gemimg/codec.h"
#include "support/files.h"

using namespace testing_support;

namespace {

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t roundedLine(size_t width, size_t rounding) { return 3 * ((width + rounding - 1) / rounding * rounding); }

// The header of a 24-plane XIMG image of 11 words.
Bytes header24(uint16_t width, uint16_t height) {
    Bytes h = gemimg_fixtures::header({1, 11, 24, 3, 85, 85, width, height});
    std::memcpy(h.data() + 16, "XIMG", 4);
    return h;
}

Bytes literal(const Bytes &bytes, size_t from, size_t to) {
    Bytes out(2 + to - from);
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(to - from);
    std::copy(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to), out.begin() + 2);
    return out;
}

// The colours of row y: 3 × width bytes.
Bytes rowColours(size_t width, size_t y) {
    Bytes b(3 * width);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + y * 29 + 1);
    return b;
}

// A line as a writer codes it: the colours in literal runs of at most 200
// bytes, then the padding (zeros) in solid runs; every record ends inside
// the line.
Bytes codeLine(const Bytes &colours, size_t lineBytes) {
    Bytes out;
    for (size_t at = 0; at < colours.size(); at += 200) out = out + literal(colours, at, std::min(at + 200, colours.size()));
    for (size_t left = lineBytes - colours.size(); left > 0;) {
        const size_t n = std::min<size_t>(left, 127);
        out.push_back(static_cast<uint8_t>(n));
        left -= n;
    }
    return out;
}

struct Made {
    Bytes file;
    Bytes rgb; // the picture
};

// An image of lines rounded to `rounding` pixels (8 or 16), each coded by
// codeLine unless `code` says otherwise.
Made madeFile(uint16_t width, uint16_t height, size_t rounding,
              const std::function<Bytes(size_t y, const Bytes &line)> &code = nullptr) {
    Made m{header24(width, height), {}};
    const size_t lineBytes = roundedLine(width, rounding);
    for (size_t y = 0; y < height; ++y) {
        const Bytes colours = rowColours(width, y);
        Bytes line(lineBytes, 0);
        std::copy(colours.begin(), colours.end(), line.begin());
        m.file = m.file + (code ? code(y, line) : codeLine(colours, lineBytes));
        m.rgb = m.rgb + colours;
    }
    return m;
}

struct Read {
    int result = 0;
    uint32_t rows = 0;
    Bytes rgb; // the rows read
};

int readChunk(void *user, void *dest, size_t length, size_t *got) {
    auto &[bytes, at, chunk] = *static_cast<std::tuple<const Bytes *, size_t, size_t> *>(user);
    *got = std::min({length, chunk, bytes->size() - at});
    std::memcpy(dest, bytes->data() + at, *got);
    at += *got;
    return 0;
}

// Through the codec: from memory (chunk 0) or a stream of `chunk` bytes a read.
Read codecRead(const Bytes &file, size_t chunk) {
    Read r;
    gemimg_ctx *ctx = gemimg_ctx_new();
    std::tuple<const Bytes *, size_t, size_t> stream{&file, 0, chunk};
    if (chunk == 0) gemimg_set_buffer(ctx, file.data(), file.size());
    else gemimg_set_stream(ctx, readChunk, &stream);
    size_t size = 0;
    r.result = gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &size);
    Bytes all(size);
    if (r.result == GEMIMG_OK) r.result = gemimg_decode_image(ctx, all.data(), size, GEMIMG_FMT_RGB8);
    r.rows = gemimg_rows_decoded(ctx);
    gemimg_ctx_free(ctx);
    const size_t width = file.size() >= 14 ? size_t{file[12]} << 8 | file[13] : 0;
    all.resize(std::min(all.size(), 3 * width * r.rows));
    r.rgb = all;
    return r;
}

// Through the codec from fed input, `piece` bytes at a time, row by row,
// more fed whenever it asks.
Read fedRead(const Bytes &file, size_t piece) {
    Read r;
    gemimg_ctx *ctx = gemimg_ctx_new();
    gemimg_set_feed(ctx);
    size_t at = 0;
    const auto feedMore = [&] {
        if (at == file.size()) return gemimg_feed_end(ctx) == GEMIMG_OK;
        const size_t n = std::min(piece, file.size() - at);
        gemimg_feed(ctx, file.data() + at, n);
        at += n;
        return true;
    };
    gemimg_info info{};
    while ((r.result = gemimg_get_info(ctx, &info)) == GEMIMG_EAGAIN) feedMore();
    if (r.result == GEMIMG_OK) {
        while ((r.result = gemimg_decode_start(ctx, GEMIMG_FMT_RGB8)) == GEMIMG_EAGAIN) feedMore();
        Bytes row(3 * size_t{info.width});
        while (r.result == GEMIMG_OK) {
            r.result = gemimg_decode_row(ctx, row.data(), row.size());
            if (r.result == GEMIMG_EAGAIN) {
                r.result = feedMore() ? GEMIMG_OK : GEMIMG_ESTATE;
            } else if (r.result == GEMIMG_OK) {
                r.rgb = r.rgb + row;
                ++r.rows;
            }
        }
        if (r.result == GEMIMG_EOI) r.result = GEMIMG_OK;
    }
    gemimg_ctx_free(ctx);
    return r;
}

// Through the filter, with a read buffer of `buffer` bytes.
Read filterRead(const Bytes &file, int32_t buffer) {
    ScratchDir dir;
    LoadOptions opt;
    opt.readBufferSize = buffer;
    const LoadOutcome o = loadImage(dir.write("l.img", file), opt);
    Read r;
    r.result = o.loadResult;
    r.rows = static_cast<uint32_t>(o.rows.size());
    r.rgb = toRgb(o);
    return r;
}

// Every reader gives the picture's first `rows` rows, and success exactly
// when they are all of them.
void expectEveryReaderGives(const Made &m, uint32_t rows, uint32_t height) {
    const size_t width = size_t{m.file[12]} << 8 | m.file[13];
    const Bytes want(m.rgb.begin(), m.rgb.begin() + static_cast<long>(3 * width * rows));
    const bool whole = rows == height;
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}, size_t{4096}}) {
        SCOPED_TRACE("codec, chunk " + std::to_string(chunk));
        const Read r = codecRead(m.file, chunk);
        EXPECT_EQ(r.result, whole ? GEMIMG_OK : GEMIMG_ETRUNCATED);
        EXPECT_EQ(r.rows, rows);
        EXPECT_EQ(r.rgb, want);
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}}) {
        SCOPED_TRACE("codec, fed " + std::to_string(piece) + " bytes at a time");
        const Read r = fedRead(m.file, piece);
        EXPECT_EQ(r.result, whole ? GEMIMG_OK : GEMIMG_ETRUNCATED);
        EXPECT_EQ(r.rows, rows);
        EXPECT_EQ(r.rgb, want);
    }
    for (int32_t buffer : {1, 7, 4096}) {
        SCOPED_TRACE("filter, buffer " + std::to_string(buffer));
        const Read r = filterRead(m.file, buffer);
        EXPECT_EQ(r.result, whole ? FLT_SUCCESS : FLT_FILE_TRUNCATED);
        EXPECT_EQ(r.rows, rows);
        EXPECT_EQ(r.rgb, want);
    }
}

// The length the reference decoder takes for the file's lines.
size_t referenceLine(const Bytes &file) {
    const size_t width = size_t{file[12]} << 8 | file[13], height = size_t{file[14]} << 8 | file[15];
    return gemimg_fixtures::modelTrueColourLine({file.data(), file.size(), 22}, 3, width, height);
}

TEST(LineLength, BothRoundingsAtEveryWidth) {
    for (uint16_t width : {uint16_t{1}, uint16_t{7}, uint16_t{8}, uint16_t{9}, uint16_t{15}, uint16_t{16},
                           uint16_t{17}, uint16_t{120}})
        for (size_t rounding : {16u, 8u})
            for (uint16_t height : {uint16_t{1}, uint16_t{3}, uint16_t{12}}) {
                SCOPED_TRACE("width " + std::to_string(width) + ", lines rounded to " + std::to_string(rounding) +
                             ", height " + std::to_string(height));
                const Made m = madeFile(width, height, rounding);
                EXPECT_EQ(referenceLine(m.file), roundedLine(width, rounding));
                expectEveryReaderGives(m, height, height);
            }
}

// The first line of each file ends where a line of both lengths could:
// only a later record tells them apart.
TEST(LineLength, DecidedPastAFirstLineThatCannotTell) {
    // Width 17: lines of 96 or 72 bytes. Rounded to 16, the first line is
    // two literals of 72 and 24 bytes; the second one literal of 96 bytes
    // runs across byte 144, the end of a second 72-byte line.
    const Made wide = madeFile(17, 12, 16, [](size_t y, const Bytes &line) {
        return y == 0 ? literal(line, 0, 72) + literal(line, 72, 96) : literal(line, 0, 96);
    });
    EXPECT_EQ(referenceLine(wide.file), 96u);
    expectEveryReaderGives(wide, 12, 12);
    // Rounded to 8, the first line is one literal of 72 bytes; the second
    // runs across byte 96.
    const Made narrow = madeFile(17, 12, 8, [](size_t, const Bytes &line) { return literal(line, 0, 72); });
    EXPECT_EQ(referenceLine(narrow.file), 72u);
    expectEveryReaderGives(narrow, 12, 12);
    // Rounded to 8 again, but the first five lines are split wherever a
    // 96-byte line would end: only the sixth runs across one (byte 384).
    const Made late = madeFile(17, 12, 8, [](size_t y, const Bytes &line) {
        const size_t start = 72 * y, cut = (start / 96 + 1) * 96 - start;
        return y < 5 && cut < 72 ? literal(line, 0, cut) + literal(line, cut, 72) : literal(line, 0, 72);
    });
    EXPECT_EQ(referenceLine(late.file), 72u);
    expectEveryReaderGives(late, 12, 12);
}

// A file cut before the records decide keeps the rows of the length still
// standing, the longer where both are: cut in the first line, no rows.
TEST(LineLength, FilesCutBeforeTheRecordsDecide) {
    for (size_t rounding : {16u, 8u}) {
        SCOPED_TRACE("lines rounded to " + std::to_string(rounding));
        Made m = madeFile(120, 12, rounding);
        m.file.resize(header24(120, 12).size() + 100);
        expectEveryReaderGives(m, 0, 12);
    }
    // Width 8, lines of 24 colour bytes and 24 zeros (rounded to 16): cut
    // after five lines, both lengths stand and the longer gives five rows.
    Made ambiguous = madeFile(8, 12, 16, [](size_t, const Bytes &line) { return literal(line, 0, 24) + Bytes{24}; });
    ambiguous.file.resize(header24(8, 12).size() + 5 * 27);
    EXPECT_EQ(referenceLine(ambiguous.file), 48u);
    expectEveryReaderGives(ambiguous, 5, 12);
    // The same lines rounded to 8 (literals of 24 bytes) cut after ten
    // lines: five rows of the longer length, which stands as well.
    Made narrow = madeFile(8, 12, 8, [](size_t, const Bytes &line) { return literal(line, 0, 24); });
    narrow.file.resize(header24(8, 12).size() + 10 * 26);
    EXPECT_EQ(referenceLine(narrow.file), 48u);
    Made asWide{narrow.file, {}};
    for (size_t y = 0; y < 10; y += 2) {
        Bytes row = rowColours(8, y);
        row.resize(24, 0);
        asWide.rgb = asWide.rgb + row;
    }
    expectEveryReaderGives(asWide, 5, 12);
    // Cut after all twelve lines rounded to 8: that length has all its rows.
    Made whole = madeFile(8, 12, 8, [](size_t, const Bytes &line) { return literal(line, 0, 24); });
    EXPECT_EQ(referenceLine(whole.file), 24u);
    expectEveryReaderGives(whole, 12, 12);
}

// A record that runs across a line end of both lengths: the longer one,
// and the record cut at its line end.
TEST(LineLength, ARecordAcrossBothLineEnds) {
    // Width 17 (96 or 72 bytes): a literal of 100 bytes starts the file.
    Bytes first(100);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(3 * i + 1);
    const Bytes second = rowColours(17, 1);
    Made m{header24(17, 2) + literal(first, 0, 100) + codeLine(second, 96), {}};
    m.rgb.resize(51 + second.size());
    std::copy(first.begin(), first.begin() + 51, m.rgb.begin());
    std::copy(second.begin(), second.end(), m.rgb.begin() + 51);
    EXPECT_EQ(referenceLine(m.file), 96u);
    expectEveryReaderGives(m, 2, 2);
}

// Line repeats count for each length where they start one of its lines.
TEST(LineLength, LineRepeatsWhileTheLengthIsDecided) {
    // Width 17 rounded to 8: the first line stands for three rows; the
    // second, running across byte 96, decides. Lines after the picture are
    // never read.
    const Made narrow = madeFile(17, 4, 8, [](size_t y, const Bytes &line) {
        const Bytes records = literal(line, 0, 72);
        return y == 0 ? Bytes{0, 0, 0xFF, 3} + records : records;
    });
    Made repeated{narrow.file, {}};
    for (size_t y : {0, 0, 0, 1}) repeated.rgb = repeated.rgb + rowColours(17, y);
    expectEveryReaderGives(repeated, 4, 4);
    // Width 8 rounded to 8 (24-byte lines, 48 rounded to 16): a repeat at
    // byte 24 starts the second 24-byte line but lies inside the first
    // 48-byte one, where it stands for nothing.
    Made ambiguous{header24(8, 4), {}};
    for (size_t y : {0, 1, 2}) {
        Bytes line = rowColours(8, y);
        if (y == 1) ambiguous.file = ambiguous.file + Bytes{0, 0, 0xFF, 2};
        ambiguous.file = ambiguous.file + literal(line, 0, 24);
        ambiguous.rgb = ambiguous.rgb + line;
        if (y == 1) ambiguous.rgb = ambiguous.rgb + line;
    }
    EXPECT_EQ(referenceLine(ambiguous.file), 24u);
    expectEveryReaderGives(ambiguous, 4, 4);
}

} // namespace
