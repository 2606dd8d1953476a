// A pull source of bytes over a fixed block. The owner supplies the block and
// a refill function; the reader never does I/O itself and never takes a byte
// that a refill did not deliver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gemimg {

// Fills block with up to capacity bytes; returns how many it delivered, 0 or
// less at the end of the input.
using RefillFn = int32_t (*)(void *context, uint8_t *block, int32_t capacity);

struct ByteSource {
    uint8_t *block = nullptr;
    int32_t capacity = 0;
    int32_t filled = 0;   // bytes the last refill delivered
    int32_t position = 0; // next byte to take
    bool ended = false;
    RefillFn refill = nullptr;
    void *context = nullptr;
};

inline ByteSource makeByteSource(uint8_t *block, int32_t capacity, RefillFn refill, void *context) {
    ByteSource s;
    s.block = block;
    s.capacity = capacity;
    s.refill = refill;
    s.context = context;
    return s;
}

inline size_t available(const ByteSource &s) { return static_cast<size_t>(s.filled - s.position); }

// Replaces the block with the next bytes of the input. False at the end.
inline bool refillSource(ByteSource &s) {
    s.position = 0;
    s.filled = 0;
    if (s.ended) return false;
    const int32_t got = s.refill(s.context, s.block, s.capacity);
    if (got <= 0) {
        s.ended = true;
        return false;
    }
    s.filled = std::min(got, s.capacity);
    return true;
}

inline bool takeByte(ByteSource &s, uint8_t &out) {
    if (s.position == s.filled && !refillSource(s)) return false;
    out = s.block[s.position++];
    return true;
}

// Copies the next n bytes into out, across refills. False when the input ends
// first; what was copied stays copied.
inline bool takeBytes(ByteSource &s, uint8_t *out, size_t n) {
    while (n > 0) {
        if (s.position == s.filled && !refillSource(s)) return false;
        const size_t part = std::min(n, available(s));
        std::memcpy(out, s.block + s.position, part);
        s.position += static_cast<int32_t>(part);
        out += part;
        n -= part;
    }
    return true;
}

inline bool skipBytes(ByteSource &s, size_t n) {
    while (n > 0) {
        if (s.position == s.filled && !refillSource(s)) return false;
        const size_t part = std::min(n, available(s));
        s.position += static_cast<int32_t>(part);
        n -= part;
    }
    return true;
}

} // namespace gemimg
