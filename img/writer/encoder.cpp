#include "img/writer/encoder.h"

#include <cstring>

namespace gemimg {
namespace {

// Length of the run of bytes equal to row[p] starting at p, at most limit.
size_t runLength(const uint8_t *row, size_t p, size_t end, size_t limit) {
    const size_t stop = end - p < limit ? end : p + limit;
    const uint8_t v = row[p];
    size_t q = p + 1;
    uint64_t pattern;
    std::memset(&pattern, v, sizeof pattern);
    while (q + 8 <= stop) {
        uint64_t word;
        std::memcpy(&word, row + q, 8);
        if (word != pattern) break;
        q += 8;
    }
    while (q < stop && row[q] == v) ++q;
    return q - p;
}

// First position q >= p where row[q] == row[q + 1], or end - 1 when none.
size_t nextRunStart(const uint8_t *row, size_t p, size_t end) {
    size_t q = p;
    while (q + 9 <= end) {
        uint64_t a, b;
        std::memcpy(&a, row + q, 8);
        std::memcpy(&b, row + q + 1, 8);
        const uint64_t x = a ^ b;
        // A zero byte in x marks an equal pair.
        if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) break;
        q += 8;
    }
    while (q + 1 < end && row[q] != row[q + 1]) ++q;
    return q + 1 < end ? q : end - 1;
}

void putLiteral(ByteSink &sink, const uint8_t *bytes, size_t n, bool invert) {
    const uint8_t head[2] = {0x80, static_cast<uint8_t>(n)};
    putBytes(sink, head, 2);
    if (invert) putInverted(sink, bytes, n);
    else putBytes(sink, bytes, n);
}

void putRun(ByteSink &sink, uint8_t v, size_t n) {
    if (v == 0xFF) {
        const uint8_t rec = static_cast<uint8_t>(0x80 + n);
        putBytes(sink, &rec, 1);
    } else if (v == 0x00) {
        const uint8_t rec = static_cast<uint8_t>(n);
        putBytes(sink, &rec, 1);
    } else {
        const uint8_t rec[3] = {0x00, static_cast<uint8_t>(n), v};
        putBytes(sink, rec, 3);
    }
}

} // namespace

void encodeRow(const uint8_t *row, size_t width, bool invert, ByteSink &sink) {
    const uint8_t flip = invert ? 0xFF : 0x00;
    size_t p = 0;
    while (p < width && !sink.failed) {
        // Bytes without an equal neighbour to their right go out as literals;
        // the last byte of the row has no neighbour and is always literal.
        const size_t runAt = nextRunStart(row, p, width);
        const size_t literalEnd = runAt + 1 < width ? runAt : width;
        while (p < literalEnd) {
            const size_t n = literalEnd - p < kLiteralLimit ? literalEnd - p : kLiteralLimit;
            putLiteral(sink, row + p, n, invert);
            p += n;
        }
        if (p >= width) break;
        const size_t n = runLength(row, p, width, kRunLimit);
        putRun(sink, static_cast<uint8_t>(row[p] ^ flip), n);
        p += n;
    }
}

} // namespace gemimg
