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
//
// Records go straight into the sink's buffer at `at`; a record that may not
// fit in what is left of the buffer goes through the sink, which flushes the
// buffer the moment it is full. A buffer left exactly full by a direct record
// is flushed before the next byte goes in, or at the end of the row. The
// position is kept in a local variable: stores through byte pointers could
// otherwise change it, as far as the compiler knows, at every byte.

inline uint8_t runRecordByte(uint8_t v, size_t n) {
    return static_cast<uint8_t>(v == 0xFF ? 0x80 + n : n);
}

inline bool isSolid(uint8_t v) { return v == 0x00 || v == 0xFF; }

// A run of n bytes v at at, with room for 3 bytes.
inline uint8_t *storeRun(uint8_t *at, uint8_t v, size_t n) {
    if (isSolid(v)) {
        *at = runRecordByte(v, n);
        return at + 1;
    }
    at[0] = 0x00;
    at[1] = static_cast<uint8_t>(n);
    at[2] = v;
    return at + 3;
}

// A literal of n bytes at at, each XORed with flip. Eight bytes at a time
// where the last word may go past the record: both the row (rowLeft bytes
// from bytes on) and the buffer (room bytes from at on) go on past it.
inline uint8_t *storeLiteral(uint8_t *at, size_t room, const uint8_t *bytes, size_t rowLeft, size_t n,
                             uint8_t flip) {
    at[0] = 0x80;
    at[1] = static_cast<uint8_t>(n);
    uint8_t *out = at + 2;
    const size_t span = (n + 7) & ~size_t{7};
    if (span <= rowLeft && span <= room - 2) {
        const uint64_t flipWord = flip * kOnes;
        for (size_t i = 0; i < span; i += 8) {
            const uint64_t w = load64(bytes + i) ^ flipWord;
            std::memcpy(out + i, &w, 8);
        }
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = bytes[i] ^ flip;
    }
    return out + n;
}

// The same records through the sink, at the end of its buffer. They take
// the buffer position as the sink's fill and return the new one.
uint8_t *putRun(ByteSink &sink, uint8_t *at, uint8_t v, size_t n) {
    sink.fill = static_cast<int32_t>(at - sink.data);
    if (isSolid(v)) {
        const uint8_t rec = runRecordByte(v, n);
        putBytes(sink, &rec, 1);
    } else {
        const uint8_t rec[3] = {0x00, static_cast<uint8_t>(n), v};
        putBytes(sink, rec, 3);
    }
    return sink.data + sink.fill;
}

uint8_t *putLiteral(ByteSink &sink, uint8_t *at, const uint8_t *bytes, size_t n, uint8_t flip) {
    sink.fill = static_cast<int32_t>(at - sink.data);
    const uint8_t head[2] = {0x80, static_cast<uint8_t>(n)};
    putBytes(sink, head, 2);
    if (flip != 0) putInverted(sink, bytes, n);
    else putBytes(sink, bytes, n);
    return sink.data + sink.fill;
}

// Where the literal that starts at p ends: at the next equal pair, but no
// further than one record holds. from is where the search starts.
size_t literalEnd(const uint8_t *row, size_t p, size_t from, size_t width) {
    const size_t limit = width - p <= kLiteralLimit ? width : p + kLiteralLimit + 1;
    const size_t q = findPair(row, from, limit);
    return q - p < kLiteralLimit ? q : p + kLiteralLimit;
}

// The record that starts at p: a run (n bytes) or a literal (n bytes).
struct Record {
    bool run;
    size_t n;
};

inline Record recordAt(const uint8_t *row, size_t p, size_t width) {
    if (kLittleEndian && p + 9 <= width) {
        // x has a zero byte for each of the next 8 bytes that equals the byte
        // after it: the record that starts at p is mostly decided by this one
        // word.
        const uint64_t x = load64(row + p) ^ load64(row + p + 1);
        if ((x & 0xFF) == 0) return {true, x != 0 ? firstNonzeroByte(x) + 1 : runLength(row, p, width, kRunLimit)};
        const uint64_t pairs = (x - kOnes) & ~x & kHighBits;
        return {false, pairs != 0 ? firstZeroByte(x) : literalEnd(row, p, p + 8, width) - p};
    }
    if (p + 1 < width && row[p] == row[p + 1]) return {true, runLength(row, p, width, kRunLimit)};
    // The last byte of the row has no neighbour and is always literal.
    return {false, literalEnd(row, p, p, width) - p};
}

// True when every byte of the row is 00, or every byte is FF: a blank or a
// solid row, which is all runs.
bool isSolidRow(const uint8_t *row, size_t width) {
    const uint8_t v = row[0];
    if (!isSolid(v)) return false;
    const uint64_t pattern = v * kOnes;
    size_t q = 0;
    for (; q + 32 <= width; q += 32)
        if ((load64(row + q) ^ pattern) | (load64(row + q + 8) ^ pattern) | (load64(row + q + 16) ^ pattern) |
            (load64(row + q + 24) ^ pattern))
            return false;
    for (; q < width; ++q)
        if (row[q] != v) return false;
    return true;
}

// The records of a solid row, as the general loop would choose them: runs
// of up to kRunLimit bytes, and a lone last byte as a literal of one byte
// (the last byte of a row has no neighbour to make a run with).
void encodeSolidRow(uint8_t v, size_t width, ByteSink &sink) {
    const size_t runs = width / kRunLimit;
    const size_t rest = width % kRunLimit;
    uint8_t records[3];
    size_t tail = 0;
    if (rest == 1) {
        records[0] = 0x80;
        records[1] = 0x01;
        records[2] = v;
        tail = 3;
    } else if (rest > 0) {
        records[0] = runRecordByte(v, rest);
        tail = 1;
    }
    const uint8_t full = runRecordByte(v, kRunLimit);
    for (size_t i = 0; i < runs && !sink.failed; ++i) {
        if (sink.fill < sink.capacity) {
            sink.data[sink.fill++] = full;
            if (sink.fill == sink.capacity) flushSink(sink);
        }
    }
    putBytes(sink, records, tail);
}

} // namespace

void encodeRow(const uint8_t *row, size_t width, bool invert, ByteSink &sink) {
    if (sink.failed) return;
    const uint8_t flip = invert ? 0xFF : 0x00;
    if (width > 0 && isSolidRow(row, width)) {
        encodeSolidRow(static_cast<uint8_t>(row[0] ^ flip), width, sink);
        return;
    }
    uint8_t *at = sink.data + sink.fill;
    uint8_t *const end = sink.data + sink.capacity;
    for (size_t p = 0; p < width && !sink.failed;) {
        const Record r = recordAt(row, p, width);
        const auto room = static_cast<size_t>(end - at);
        if (r.run) {
            const auto v = static_cast<uint8_t>(row[p] ^ flip);
            at = room >= 3 ? storeRun(at, v, r.n) : putRun(sink, at, v, r.n);
        } else {
            at = room >= r.n + 2 ? storeLiteral(at, room, row + p, width - p, r.n, flip)
                                 : putLiteral(sink, at, row + p, r.n, flip);
        }
        p += r.n;
    }
    sink.fill = static_cast<int32_t>(at - sink.data);
    if (sink.fill == sink.capacity) flushSink(sink);
}

} // namespace gemimg
