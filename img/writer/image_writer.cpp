#include "img/writer/image_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "img/writer/byte_words.h"

namespace gemimg {
namespace {

constexpr uint64_t kLowBits = 0x0101010101010101ull;
// Multiplying eight 0/1 bytes by this gathers them into the top byte, byte 0
// of the word in the most significant bit.
constexpr uint64_t kGather = 0x8040201008040201ull;

// Pixels 8 * column .. 8 * column + 7 of an index row at `bits` bits a
// pixel, pixel i in byte i of the result (bits 8i up); pixels at or past the
// width are 0.
uint64_t pixelsOfColumn(const uint8_t *row, uint32_t bits, uint32_t width, size_t column) {
    const size_t first = column * 8;
    const size_t count = std::min<size_t>(8, width - first);
    uint64_t v = 0;
    switch (bits) {
    case 8:
        for (size_t i = 0; i < count; ++i) v |= uint64_t{row[first + i]} << (8 * i);
        break;
    case 4:
        for (size_t i = 0; i < count; ++i) {
            const uint8_t b = row[(first + i) / 2];
            v |= uint64_t((i & 1) != 0 ? b & 0x0F : b >> 4) << (8 * i);
        }
        break;
    case 2:
        for (size_t i = 0; i < count; ++i) {
            const uint8_t b = row[(first + i) / 4];
            v |= uint64_t(b >> (6 - 2 * ((first + i) % 4)) & 3) << (8 * i);
        }
        break;
    default:
        break;
    }
    return v;
}

// Bit p of each of the eight pixels as one plane byte, pixel 0 in the most
// significant bit.
inline uint8_t planeByte(uint64_t pixels, uint32_t p) {
    return static_cast<uint8_t>((((pixels >> p) & kLowBits) * kGather) >> 56);
}

// The bits past the width in the last byte of a plane take the value that
// makes the byte equal its neighbour, or all set or all clear, where the
// pixels allow: a run then goes on through it.
void fillPlaneTail(uint8_t *plane, size_t bytes, uint32_t width) {
    if (width % 8 == 0 || bytes == 0) return;
    const auto inside = static_cast<uint8_t>(0xFF00 >> (width % 8));
    uint8_t &last = plane[bytes - 1];
    if (bytes >= 2 && ((last ^ plane[bytes - 2]) & inside) == 0) last = plane[bytes - 2];
    else if ((last & inside) == inside) last = 0xFF;
    else last &= inside;
}

// pixelsOfColumn for a column of eight whole pixels, from the row's bytes at
// once: 8 bytes of 8 bits, 4 of 4 bits or 2 of 2 bits.
template <uint32_t kBits>
inline uint64_t wholeColumn(const uint8_t *row, size_t column) {
    if constexpr (kBits == 8) {
        return loadLow<8>(row + 8 * column);
    } else if constexpr (kBits == 4) {
        // Byte i to bits 16i, then its high nibble to byte 2i, its low to 2i + 1.
        uint64_t y = loadLow<4>(row + 4 * column);
        y = (y | y << 16) & 0x0000FFFF0000FFFFull;
        y = (y | y << 8) & 0x00FF00FF00FF00FFull;
        constexpr uint64_t kNibbles = 0x000F000F000F000Full;
        return (y >> 4 & kNibbles) | (y & kNibbles) << 8;
    } else {
        // Byte k to bits 32k, then its pixels from the top bits down to bytes 4k..4k + 3.
        const uint64_t y = loadLow<2>(row + 2 * column);
        const uint64_t lanes = (y | y << 24) & 0x000000FF000000FFull;
        constexpr uint64_t kPairs = 0x0000000300000003ull;
        return (lanes >> 6 & kPairs) | (lanes >> 4 & kPairs) << 8 | (lanes >> 2 & kPairs) << 16 | (lanes & kPairs) << 24;
    }
}

// The bytes of v in the other order.
inline uint64_t reverseBytes(uint64_t v) {
    v = (v & 0x00FF00FF00FF00FFull) << 8 | (v >> 8 & 0x00FF00FF00FF00FFull);
    v = (v & 0x0000FFFF0000FFFFull) << 16 | (v >> 16 & 0x0000FFFF0000FFFFull);
    return v << 32 | v >> 32;
}

// The 8 x 8 bit matrix of v (row r in byte r, column c in bit c) turned
// about its diagonal: bit 8r + c goes to 8c + r.
inline uint64_t transposeBits(uint64_t v) {
    uint64_t t = (v ^ (v >> 7)) & 0x00AA00AA00AA00AAull;
    v ^= t ^ (t << 7);
    t = (v ^ (v >> 14)) & 0x0000CCCC0000CCCCull;
    v ^= t ^ (t << 14);
    t = (v ^ (v >> 28)) & 0x00000000F0F0F0F0ull;
    v ^= t ^ (t << 28);
    return v;
}

// Whole columns a group at a time: the pixels of 8 / kPlanes columns side
// by side in the bits of one matrix (pixel i of column g in byte 7 - i, at
// bit kPlanes * g up), which turned gives plane p of column g in byte
// kPlanes * g + p, pixel 0 in its high bit.
template <uint32_t kPlanes>
void planesOfRow(const uint8_t *row, uint32_t width, size_t stride, uint8_t *line, size_t j = 0) {
    constexpr size_t kGroup = 8 / kPlanes;
    const size_t whole = width / 8;
    for (; j + kGroup <= whole; j += kGroup) {
        uint64_t m = 0;
        for (size_t g = 0; g < kGroup; ++g) m |= reverseBytes(wholeColumn<kPlanes>(row, j + g)) << (kPlanes * g);
        const uint64_t planes = transposeBits(m);
        for (size_t g = 0; g < kGroup; ++g)
            for (uint32_t p = 0; p < kPlanes; ++p)
                line[p * stride + j + g] = static_cast<uint8_t>(planes >> (8 * (kPlanes * g + p)));
    }
    for (; j < stride; ++j) {
        const uint64_t px = pixelsOfColumn(row, kPlanes, width, j);
        for (uint32_t p = 0; p < kPlanes; ++p) line[p * stride + j] = planeByte(px, p);
    }
}

#if defined(__SSE2__)
// Sixteen pixels of 8 bits in the bytes of v, their top bit taken a plane at
// a time (movemask), plane 7 first: 2 bytes of every plane, written at
// column j. The bytes are put in the other order within each half first, so
// that pixel 0 lands in the high bit of its plane byte.
template <uint32_t kPlanes>
inline void spreadSixteen(__m128i v, uint8_t *line, size_t stride, size_t j) {
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    if (kPlanes < 8) v = _mm_slli_epi16(v, 8 - kPlanes); // pixels of kPlanes bits, top bit to bit 7
    for (uint32_t p = kPlanes; p-- > 0;) {
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(v));
        line[p * stride + j] = static_cast<uint8_t>(bits);
        line[p * stride + j + 1] = static_cast<uint8_t>(bits >> 8);
        v = _mm_add_epi8(v, v);
    }
}

// The whole columns of 4 and 8 planes, sixteen bytes of the row at a time;
// returns the first column left to do.
template <uint32_t kPlanes>
size_t planesOfRowSse2(const uint8_t *row, uint32_t width, size_t stride, uint8_t *line) {
    const size_t whole = width / 8;
    size_t j = 0;
    if constexpr (kPlanes == 8) {
        for (; j + 2 <= whole; j += 2)
            spreadSixteen<8>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 8 * j)), line, stride, j);
    } else if constexpr (kPlanes == 4) {
        const __m128i low = _mm_set1_epi8(0x0F);
        for (; j + 4 <= whole; j += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 4 * j));
            // Each byte's high nibble (the left pixel) then its low one, a byte each.
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
            spreadSixteen<4>(_mm_unpacklo_epi8(hi, lo), line, stride, j);
            spreadSixteen<4>(_mm_unpackhi_epi8(hi, lo), line, stride, j + 2);
        }
    }
    return j;
}
#endif

// Plane bytes column by column: the eight pixels of a column gathered, then
// bit p of each. The plain form splits each column pixel by pixel; the
// words form takes whole columns from the row's bytes at once; the vector
// form, where the machine has one, takes sixteen bytes of 4 or 8 planes at
// once and leaves the rest to the words form.
enum class Conversion { pixelByPixel, words, vector };

template <Conversion kHow>
void planarLine(const uint8_t *row, const ImageFormat &f, uint8_t *line) {
    const size_t stride = planeBytes(f.width);
    if (f.planes == 1) {
        std::memcpy(line, row, stride);
    } else if (kHow == Conversion::pixelByPixel) {
        for (size_t j = 0; j < stride; ++j) {
            const uint64_t px = pixelsOfColumn(row, f.planes, f.width, j);
            for (uint32_t p = 0; p < f.planes; ++p) line[p * stride + j] = planeByte(px, p);
        }
    } else if (f.planes == 2) {
        planesOfRow<2>(row, f.width, stride, line);
    } else if (f.planes == 4) {
        size_t from = 0;
#if defined(__SSE2__)
        if (kHow == Conversion::vector) from = planesOfRowSse2<4>(row, f.width, stride, line);
#endif
        planesOfRow<4>(row, f.width, stride, line, from);
    } else {
        size_t from = 0;
#if defined(__SSE2__)
        if (kHow == Conversion::vector) from = planesOfRowSse2<8>(row, f.width, stride, line);
#endif
        planesOfRow<8>(row, f.width, stride, line, from);
    }
    for (uint32_t p = 0; p < f.planes; ++p) fillPlaneTail(line + p * stride, stride, f.width);
}

inline size_t trueColourLineBytes(uint32_t width) { return 3 * ((static_cast<size_t>(width) + 15) / 16 * 16); }

void trueColourLine(const uint8_t *row, uint32_t width, uint8_t *line) {
    const size_t used = 3 * static_cast<size_t>(width);
    std::memcpy(line, row, used);
    const size_t all = trueColourLineBytes(width);
    // The rounding pixels repeat the last one.
    for (size_t at = used; at < all && used > 0; at += 3) std::memcpy(line + at, row + used - 3, 3);
}

void putLineRepeat(ByteSink &sink, uint32_t rows) {
    const uint8_t rec[kLineRepeatBytes] = {0x00, 0x00, 0xFF, static_cast<uint8_t>(rows)};
    putBytes(sink, rec, sizeof rec);
}

// Puts the line repeat for a line of size bytes standing for times rows,
// where that is shorter than writing it times over; returns how many times
// the line is then to be written.
uint32_t putRepeatIfShorter(const LineWriter &w, ByteSink &sink, uint32_t times, size_t size) {
    if (w.repeats && times >= 2 && kLineRepeatBytes + size < times * size) {
        putLineRepeat(sink, times);
        return 1;
    }
    return times;
}

// A coded line of size bytes of records standing for times rows.
void putCodedLine(const LineWriter &w, ByteSink &sink, uint32_t times, const uint8_t *records, size_t size) {
    times = putRepeatIfShorter(w, sink, times, size);
    for (uint32_t i = 0; i < times && !sink.failed; ++i) putBytes(sink, records, size);
}

void writeHeld(LineWriter &w, ByteSink &sink) {
    if (w.heldRows == 0) return;
    if (w.heldCoded) {
        putCodedLine(w, sink, w.heldRows, w.heldRecords, w.heldSize);
    } else {
        planLineChoices(w.held, w.layout, w.patternLength, w.plan);
        // The size matters only to a line that stands for several.
        const size_t size =
            w.repeats && w.heldRows >= 2 ? plannedLineSize(w.held, w.layout, w.patternLength, w.plan) : 0;
        const uint32_t times = putRepeatIfShorter(w, sink, w.heldRows, size);
        for (uint32_t i = 0; i < times && !sink.failed; ++i) putLine(w.held, w.layout, w.patternLength, w.plan, sink);
    }
    w.heldRows = 0;
    w.heldCoded = false;
}

// Takes no bytes: a sink of CodedLines is never meant to fill.
bool refuseFlush(void *, const uint8_t *, int32_t) { return false; }

} // namespace

size_t headerBytesFor(const ImageFormat &f) {
    if (f.planes == kTrueColourPlanes) return 2 * size_t{kTrueColourHeaderWords};
    if (f.planes == 1 && !f.ximg) return kPlainHeaderBytes;
    return 2 * size_t{ximgHeaderWords(f.planes)};
}

void writeHeader(const ImageFormat &f, uint8_t *out) {
    const size_t bytes = headerBytesFor(f);
    writeBe16(out + kVersionAt, 1);
    writeBe16(out + kHeaderWordsAt, static_cast<uint32_t>(bytes / 2));
    writeBe16(out + kPlanesAt, f.planes);
    writeBe16(out + kPatternLengthAt, f.patternLength);
    writeBe16(out + kPixelWidthAt, f.pixelWidth);
    writeBe16(out + kPixelHeightAt, f.pixelHeight);
    writeBe16(out + kImageWidthAt, f.width);
    writeBe16(out + kImageHeightAt, f.height);
    if (bytes == kPlainHeaderBytes) return;
    std::memcpy(out + kXimgSignatureAt, kXimgSignature, sizeof kXimgSignature);
    writeBe16(out + kXimgModelAt, 0);
    if (f.planes == kTrueColourPlanes) return;
    uint8_t *entry = out + kXimgPaletteAt;
    for (uint32_t i = 0; i < (1u << f.planes); ++i, entry += 6) {
        const Rgb c = i < f.palette.size ? f.palette.entries[i] : Rgb{0, 0, 0};
        writeBe16(entry, ximgWord(c.r));
        writeBe16(entry + 2, ximgWord(c.g));
        writeBe16(entry + 4, ximgWord(c.b));
    }
}

LineLayout lineLayoutFor(const ImageFormat &f) {
    if (f.planes == kTrueColourPlanes) return {1, trueColourLineBytes(f.width)};
    return {f.planes, planeBytes(f.width)};
}

size_t packedRowBytes(uint32_t planes, uint32_t width) {
    if (planes == kTrueColourPlanes) return 3 * static_cast<size_t>(width);
    return (static_cast<size_t>(width) * planes + 7) / 8;
}

void rowToLine(const uint8_t *row, const ImageFormat &f, uint8_t *line) {
    if (f.planes == kTrueColourPlanes) trueColourLine(row, f.width, line);
    else planarLine<Conversion::vector>(row, f, line);
}

void rowToLineWords(const uint8_t *row, const ImageFormat &f, uint8_t *line) {
    if (f.planes == kTrueColourPlanes) trueColourLine(row, f.width, line);
    else planarLine<Conversion::words>(row, f, line);
}

void rowToLinePixelByPixel(const uint8_t *row, const ImageFormat &f, uint8_t *line) {
    if (f.planes == kTrueColourPlanes) trueColourLine(row, f.width, line);
    else planarLine<Conversion::pixelByPixel>(row, f, line);
}

size_t lineRecordBound(const LineLayout &layout) { return layout.count * segmentRecordBound(layout.bytes); }

size_t lineWriterWorkBytes(const ImageFormat &f) {
    const LineLayout layout = lineLayoutFor(f);
    const size_t plan = (planWorkBytes(layout) + 15) / 16 * 16;
    return plan + 2 * layout.lineBytes() + lineRecordBound(layout);
}

LineWriter makeLineWriter(const ImageFormat &f, bool repeats, void *storage) {
    LineWriter w;
    w.layout = lineLayoutFor(f);
    w.patternLength = f.patternLength;
    w.repeats = repeats;
    w.plan = makeLinePlan(w.layout, storage);
    const size_t plan = (planWorkBytes(w.layout) + 15) / 16 * 16;
    w.held = static_cast<uint8_t *>(storage) + plan;
    w.next = w.held + w.layout.lineBytes();
    w.heldRecords = w.next + w.layout.lineBytes();
    return w;
}

void pushLine(LineWriter &w, ByteSink &sink) {
    const size_t bytes = w.layout.lineBytes();
    if (w.heldRows > 0 && w.heldRows < kLineRepeatLimit && std::memcmp(w.held, w.next, bytes) == 0) {
        ++w.heldRows;
        return;
    }
    writeHeld(w, sink);
    std::swap(w.held, w.next);
    w.heldRows = 1;
}

void finishLines(LineWriter &w, ByteSink &sink) { writeHeld(w, sink); }

namespace {

// Room for the records of CodedLines: one more byte than they can take and
// room to write straight into, so that its sink never fills.
size_t codedRecordsBytes(const LineLayout &layout, uint32_t capacity) {
    return capacity * lineRecordBound(layout) + 1 + kPutSlack;
}

// Bytes of each part of CodedLines, in the order they lie in its storage.
struct CodedLinesParts {
    size_t ends, plan, lines, same, records;
};

CodedLinesParts codedLinesParts(const LineLayout &layout, uint32_t capacity) {
    const auto round = [](size_t v) { return (v + 15) / 16 * 16; };
    return {round(capacity * sizeof(size_t)), round(planWorkBytes(layout)), round(capacity * layout.lineBytes()),
            round(capacity), codedRecordsBytes(layout, capacity)};
}

} // namespace

size_t codedLinesWorkBytes(const ImageFormat &f, uint32_t capacity) {
    const CodedLinesParts parts = codedLinesParts(lineLayoutFor(f), capacity);
    return parts.ends + parts.plan + parts.lines + parts.same + parts.records;
}

CodedLines makeCodedLines(const ImageFormat &f, uint32_t capacity, void *storage) {
    CodedLines c;
    c.layout = lineLayoutFor(f);
    c.capacity = capacity;
    const CodedLinesParts parts = codedLinesParts(c.layout, capacity);
    auto *at = static_cast<uint8_t *>(storage);
    c.ends = reinterpret_cast<size_t *>(at);
    c.plan = makeLinePlan(c.layout, at += parts.ends);
    c.lines = at += parts.plan;
    c.same = at += parts.lines;
    c.records = at += parts.same;
    return c;
}

void codeLines(CodedLines &c, uint32_t patternLength) {
    const size_t bytes = c.layout.lineBytes();
    ByteSink sink = makeByteSink(c.records, static_cast<int32_t>(codedRecordsBytes(c.layout, c.capacity)), refuseFlush,
                                 nullptr);
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint8_t *line = c.lines + i * bytes;
        c.same[i] = i > 0 && std::memcmp(line - bytes, line, bytes) == 0;
        if (c.same[i] == 0) {
            planLineChoices(line, c.layout, patternLength, c.plan);
            putLine(line, c.layout, patternLength, c.plan, sink);
        }
        c.ends[i] = static_cast<size_t>(sink.fill);
    }
}

void pushCodedLines(LineWriter &w, const CodedLines &c, ByteSink &sink) {
    const size_t bytes = w.layout.lineBytes();
    // The line of c that is held, once one is; before that the writer's own.
    bool holdingOne = false;
    uint32_t held = 0;
    const auto recordsOf = [&c](uint32_t i) { return i == 0 ? size_t{0} : c.ends[i - 1]; };
    for (uint32_t i = 0; i < c.count && !sink.failed; ++i) {
        const uint8_t *line = c.lines + i * bytes;
        // The held line is the one before this (or the writer's, for the first).
        const bool same = i > 0 ? c.same[i] != 0 : w.heldRows > 0 && std::memcmp(w.held, line, bytes) == 0;
        if (same && w.heldRows < kLineRepeatLimit) {
            ++w.heldRows;
            continue;
        }
        if (!holdingOne) {
            writeHeld(w, sink);
        } else {
            const size_t from = recordsOf(held);
            putCodedLine(w, sink, w.heldRows, c.records + from, c.ends[held] - from);
        }
        // A line equal to the one before has its records there.
        held = i;
        while (held > 0 && c.same[held] != 0) --held;
        holdingOne = true;
        w.heldRows = 1;
    }
    if (holdingOne) {
        // Kept for the lines after these.
        const size_t from = recordsOf(held);
        std::memcpy(w.held, c.lines + held * bytes, bytes);
        w.heldSize = c.ends[held] - from;
        std::memcpy(w.heldRecords, c.records + from, w.heldSize);
        w.heldCoded = true;
    }
}

} // namespace gemimg
