#include "img/writer/one_plane_coder.h"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gemimg {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- Where the records start ------------------------------------------------------
//
// The row is read 64 bytes at a time as a mask of pairs: bit i set when byte
// i equals byte i + 1. A run starts where a pair follows no pair and lasts
// one byte past its last pair; the byte after that starts the next record.
// A literal lasts until the next run starts. The starts of 64 bytes come
// out of a few word operations, and the walk from one start to the next
// takes the next set bit: where a record begins never waits on the bytes of
// the record before it.

// Bit i set when row[q + i] == row[q + i + 1], for the 32 bytes from q on (the
// 33 bytes from q on decide them).
inline uint64_t pairBits32(const uint8_t *row, size_t q) {
#if defined(__SSE2__)
    const auto pairs16 = [row](size_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at + 1));
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))));
    };
    return pairs16(q) | (pairs16(q + 16) << 16);
#else
    uint64_t bits = 0;
    for (size_t i = 0; i < 32; ++i) bits |= uint64_t{row[q + i] == row[q + i + 1]} << i;
    return bits;
#endif
}

// The pair mask of the 64 bytes from base on. The last byte of the row has
// no neighbour, and no bit; neither have the bytes past it.
inline uint64_t pairMask(const uint8_t *row, size_t base, size_t width) {
    const size_t left = width - base;
    if (left > 64) return pairBits32(row, base) | (pairBits32(row, base + 32) << 32);
    uint8_t tail[80] = {};
    std::memcpy(tail, row + base, left);
    const uint64_t bits = pairBits32(tail, 0) | (pairBits32(tail, 32) << 32);
    return bits & ((uint64_t{1} << (left - 1)) - 1);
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

// ---- Storing the records -----------------------------------------------------------

// The 32 bytes from `bytes` on, each XORed with flip, at out.
inline void storeFlipped32(uint8_t *out, const uint8_t *bytes, uint8_t flip) {
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi8(static_cast<char>(flip));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_xor_si128(a, f));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_xor_si128(b, f));
#else
    const uint64_t flipWord = flip * kOnes;
    for (size_t i = 0; i < 32; i += 8) {
        const uint64_t w = load64(bytes + i) ^ flipWord;
        std::memcpy(out + i, &w, 8);
    }
#endif
}

constexpr size_t kShortLiteral = 32;
// Room in the buffer for any record stored directly: a literal's two head
// bytes and its bytes in 8-byte words, or 32 bytes behind the head.
constexpr size_t kDirectRoom = 2 + kLiteralLimit + 8;

// What the records of one row are made of, and where they go.
struct RowInput {
    ByteSink &sink;
    const uint8_t *row;
    size_t width;
    uint8_t flip;
    uint8_t *end; // of the sink's buffer
};

// One record of n bytes from start on, a run or a literal (n <= kRunLimit for
// a run, kLiteralLimit for a literal), stored at at; returns the byte after
// it. Straight into the buffer where it fits, else through the sink. With
// kRoomy the caller knows that the buffer has room for any record and that
// the row holds 32 bytes from start on.
template <bool kRoomy = false>
inline uint8_t *putRecord(const RowInput &in, uint8_t *at, size_t start, size_t n, bool run) {
    const auto room = static_cast<size_t>(in.end - at);
    if (run) {
        const auto v = static_cast<uint8_t>(in.row[start] ^ in.flip);
        return kRoomy || room >= 3 ? storeRun(at, v, n) : putRun(in.sink, at, v, n);
    }
    if (n <= kShortLiteral && (kRoomy || (room >= kDirectRoom && in.width - start >= kShortLiteral))) {
        // The most common literal: one store of 32 bytes, the next record
        // overwriting what lies past it.
        at[0] = 0x80;
        at[1] = static_cast<uint8_t>(n);
        storeFlipped32(at + 2, in.row + start, in.flip);
        return at + 2 + n;
    }
    return room >= n + 2 ? storeLiteral(at, room, in.row + start, in.width - start, n, in.flip)
                         : putLiteral(in.sink, at, in.row + start, n, in.flip);
}

// Where the walk over a row's records stands: the next byte of the sink's
// buffer, and the record that began at start and is not stored yet. Kept in
// locals and passed by value: stores through byte pointers could otherwise
// change it, as far as the compiler knows, at every byte.
struct Walk {
    uint8_t *at;
    size_t start;
    bool run;
};

// endRecord for the stretches longer than one record holds: they split into
// records of the largest size from the left.
[[gnu::noinline]] Walk endLongStretch(const RowInput &in, Walk walk, size_t next, bool nextRun) {
    size_t n = next - walk.start;
    if (!walk.run) {
        for (; n > kLiteralLimit; n -= kLiteralLimit, walk.start += kLiteralLimit)
            walk.at = putRecord(in, walk.at, walk.start, kLiteralLimit, false);
        return {putRecord(in, walk.at, walk.start, n, false), next, nextRun};
    }
    for (; n > kRunLimit; n -= kRunLimit, walk.start += kRunLimit)
        walk.at = putRecord(in, walk.at, walk.start, kRunLimit, true);
    if (n != 1) return {putRecord(in, walk.at, walk.start, n, true), next, nextRun};
    // The byte a long run leaves after its full records is a literal: of its
    // own before a run, else the start of the literal that follows.
    if (!nextRun) return {walk.at, next - 1, false};
    return {putRecord(in, walk.at, walk.start, 1, false), next, nextRun};
}

// The stretch of one kind in walk ends at `next`, where one of kind nextRun
// begins: its records go out.
inline Walk endRecord(const RowInput &in, Walk walk, size_t next, bool nextRun) {
    const size_t n = next - walk.start;
    if (n > kLiteralLimit) return endLongStretch(in, walk, next, nextRun);
    return {putRecord(in, walk.at, walk.start, n, walk.run), next, nextRun};
}

// Output room that the records ending in one block of 64 bytes never go
// beyond: a literal of kLiteralLimit bytes begun before the block, and every
// byte of the block in records of its own, each with a two-byte head and 32
// bytes stored behind it.
constexpr size_t kBlockRoom = 2 + kLiteralLimit + 64 * 3 + 32;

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
    if (sink.failed || width == 0) return;
    const uint8_t flip = invert ? 0xFF : 0x00;
    if (isSolidRow(row, width)) {
        encodeSolidRow(static_cast<uint8_t>(row[0] ^ flip), width, sink);
        return;
    }
    const RowInput in{sink, row, width, flip, sink.data + sink.capacity};
    Walk walk{sink.data + sink.fill, 0, false};
    uint64_t pairBefore = 0; // the pair bit of the byte before the block
    uint64_t startAfter = 0; // a run ended on the block's last byte
    for (size_t base = 0; base < width && !sink.failed; base += 64) {
        const uint64_t pairs = pairMask(row, base, width);
        const uint64_t before = (pairs << 1) | pairBefore;
        const uint64_t runEnds = ~pairs & before;
        uint64_t starts = (pairs & ~before) | (runEnds << 1) | startAfter;
        pairBefore = pairs >> 63;
        startAfter = runEnds >> 63;
        if (base == 0) {
            walk.run = pairs & 1;
            starts &= ~uint64_t{1};
        }
        if (width - base < 64) starts &= (uint64_t{1} << (width - base)) - 1;
        // Where the buffer has room for every record that ends in the block
        // and the row 32 bytes past it, the records need no checks of room.
        // That room holds one record begun before the block: a stretch
        // longer than a record, begun any number of blocks back, may fill
        // the buffer further, so after one the room is measured again and
        // the rest of the block goes with checks where it is short. Returns
        // false when it stopped for that.
        const auto endRecords = [&](auto roomy) {
            for (; starts != 0; starts &= starts - 1) {
                const auto bit = static_cast<size_t>(std::countr_zero(starts));
                const size_t next = base + bit;
                const bool nextRun = (pairs >> bit) & 1;
                if (next - walk.start <= kLiteralLimit) {
                    walk = {putRecord<decltype(roomy)::value>(in, walk.at, walk.start, next - walk.start, walk.run),
                            next, nextRun};
                    continue;
                }
                walk = endLongStretch(in, walk, next, nextRun);
                if (decltype(roomy)::value && static_cast<size_t>(in.end - walk.at) < kBlockRoom) {
                    starts &= starts - 1;
                    return false;
                }
            }
            return true;
        };
        if (static_cast<size_t>(in.end - walk.at) >= kBlockRoom && width - base >= 64 + kShortLiteral) {
            if (!endRecords(std::true_type{})) endRecords(std::false_type{});
        } else {
            endRecords(std::false_type{});
        }
    }
    if (sink.failed) return;
    // The last record ends with the row; a byte left after a long run is a
    // literal of its own.
    walk = endRecord(in, walk, width, true);
    sink.fill = static_cast<int32_t>(walk.at - sink.data);
    if (sink.fill == sink.capacity) flushSink(sink);
}

} // namespace gemimg
