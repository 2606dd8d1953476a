#include "img/writer/encoder.h"

#include <bit>
#include <cstring>

namespace gemimg {
namespace {

// ---- Finding runs a word at a time ------------------------------------------------

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index in memory order of the first zero byte of a word that has one. The
// zero-byte test may also flag bytes after the first zero, never before it.
inline size_t firstZeroByte(uint64_t x) {
    return static_cast<size_t>(std::countr_zero((x - kOnes) & ~x & kHighBits)) / 8;
}

inline size_t firstNonzeroByte(uint64_t x) { return static_cast<size_t>(std::countr_zero(x)) / 8; }

// First q >= p with row[q] == row[q + 1] (q + 1 < end), or end when none.
size_t findPair(const uint8_t *row, size_t p, size_t end) {
    size_t q = p;
    if constexpr (kLittleEndian) {
        for (; q + 9 <= end; q += 8) {
            // A zero byte of x marks an equal pair.
            const uint64_t x = load64(row + q) ^ load64(row + q + 1);
            if (((x - kOnes) & ~x & kHighBits) != 0) return q + firstZeroByte(x);
        }
    }
    for (; q + 1 < end; ++q)
        if (row[q] == row[q + 1]) return q;
    return end;
}

// Length of the run of bytes equal to row[p] from p on, at most limit.
size_t runLength(const uint8_t *row, size_t p, size_t end, size_t limit) {
    const size_t stop = end - p < limit ? end : p + limit;
    const uint8_t v = row[p];
    size_t q = p + 1;
    if constexpr (kLittleEndian) {
        const uint64_t pattern = v * kOnes;
        for (; q + 8 <= stop; q += 8) {
            const uint64_t x = load64(row + q) ^ pattern;
            if (x != 0) return q + firstNonzeroByte(x) - p;
        }
    }
    while (q < stop && row[q] == v) ++q;
    return q - p;
}

// ---- Where the records go -----------------------------------------------------------

inline uint8_t runRecordByte(uint8_t v, size_t n) {
    return static_cast<uint8_t>(v == 0xFF ? 0x80 + n : n);
}

// Records go straight into the sink's buffer at `at`; a record that may not
// fit in what is left of the buffer goes through the sink, which flushes the
// buffer the moment it is full. A buffer left exactly full by a direct record
// is flushed before the next byte goes in, or at the end of the row.
struct Output {
    ByteSink &sink;
    uint8_t *at;
    uint8_t *const end; // of the buffer
    const uint8_t *const rowEnd;
    const uint8_t flip;      // 0x00, or 0xFF to invert every byte
    const uint64_t flipWord; // flip in every byte

    Output(ByteSink &s, const uint8_t *rowEnd_, bool invert)
        : sink(s), at(s.data + s.fill), end(s.data + s.capacity), rowEnd(rowEnd_), flip(invert ? 0xFF : 0x00),
          flipWord(flip * kOnes) {}

    bool failed() const { return sink.failed; }
    size_t room() const { return static_cast<size_t>(end - at); }

    // Hands the bytes stored so far to the sink, for a record through it.
    void sync() { sink.fill = static_cast<int32_t>(at - sink.data); }
    void resume() { at = sink.data + sink.fill; }

    void finish() {
        sync();
        if (sink.fill == sink.capacity) flushSink(sink);
    }

    void run(uint8_t v, size_t n) {
        const bool solid = v == 0x00 || v == 0xFF;
        if (room() >= 3) {
            if (solid) {
                *at++ = runRecordByte(v, n);
            } else {
                at[0] = 0x00;
                at[1] = static_cast<uint8_t>(n);
                at[2] = v;
                at += 3;
            }
            return;
        }
        sync();
        if (solid) {
            const uint8_t rec = runRecordByte(v, n);
            putBytes(sink, &rec, 1);
        } else {
            const uint8_t rec[3] = {0x00, static_cast<uint8_t>(n), v};
            putBytes(sink, rec, 3);
        }
        resume();
    }

    void literal(const uint8_t *bytes, size_t n) {
        // Eight bytes at a time; the last word may go past the record where
        // both the row and the buffer go on.
        const size_t span = (n + 7) & ~size_t{7};
        if (room() >= 2 + span) {
            at[0] = 0x80;
            at[1] = static_cast<uint8_t>(n);
            uint8_t *out = at + 2;
            at = out + n;
            if (span <= static_cast<size_t>(rowEnd - bytes)) {
                for (size_t i = 0; i < span; i += 8) {
                    const uint64_t w = load64(bytes + i) ^ flipWord;
                    std::memcpy(out + i, &w, 8);
                }
            } else {
                for (size_t i = 0; i < n; ++i) out[i] = bytes[i] ^ flip;
            }
            return;
        }
        sync();
        const uint8_t head[2] = {0x80, static_cast<uint8_t>(n)};
        putBytes(sink, head, 2);
        if (flip != 0) putInverted(sink, bytes, n);
        else putBytes(sink, bytes, n);
        resume();
    }
};

// Where the literal that starts at p ends: at the next equal pair, but no
// further than one record holds. from is where the search starts.
size_t literalEnd(const uint8_t *row, size_t p, size_t from, size_t width) {
    const size_t limit = width - p <= kLiteralLimit ? width : p + kLiteralLimit + 1;
    const size_t q = findPair(row, from, limit);
    return q - p < kLiteralLimit ? q : p + kLiteralLimit;
}

void encodeInto(const uint8_t *row, size_t width, Output &out) {
    size_t p = 0;
    while (p < width && !out.failed()) {
        if (kLittleEndian && p + 9 <= width) {
            // x has a zero byte for each of the next 8 bytes that equals the
            // byte after it: the run or the literal that starts at p is
            // mostly decided by this one word.
            const uint64_t x = load64(row + p) ^ load64(row + p + 1);
            if ((x & 0xFF) == 0) {
                const size_t n = x != 0 ? firstNonzeroByte(x) + 1 : runLength(row, p, width, kRunLimit);
                out.run(static_cast<uint8_t>(row[p] ^ out.flip), n);
                p += n;
            } else {
                const uint64_t pairs = (x - kOnes) & ~x & kHighBits;
                const size_t end = pairs != 0 ? p + firstZeroByte(x) : literalEnd(row, p, p + 8, width);
                out.literal(row + p, end - p);
                p = end;
            }
        } else if (p + 1 < width && row[p] == row[p + 1]) {
            const size_t n = runLength(row, p, width, kRunLimit);
            out.run(static_cast<uint8_t>(row[p] ^ out.flip), n);
            p += n;
        } else {
            // The last byte of the row has no neighbour and is always literal.
            const size_t end = literalEnd(row, p, p, width);
            out.literal(row + p, end - p);
            p = end;
        }
    }
}

} // namespace

void encodeRow(const uint8_t *row, size_t width, bool invert, ByteSink &sink) {
    if (sink.failed) return;
    Output out(sink, row + width, invert);
    encodeInto(row, width, out);
    out.finish();
}

} // namespace gemimg
