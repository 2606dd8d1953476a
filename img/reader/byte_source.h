// A pull source of bytes. The owner hands over one block of input at a time
// through a refill function; the reader never does I/O itself and never takes
// a byte that a refill did not deliver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "img/format.h"

namespace gemimg {

// Hands over the next bytes of the input: points *data at them and returns
// their count. 0 means the end of the input, a negative count a read error.
using RefillFn = ptrdiff_t (*)(void *context, const uint8_t **data);

struct ByteSource {
    const uint8_t *block = nullptr;
    size_t filled = 0;   // bytes of block the last refill delivered
    size_t position = 0; // next byte to take
    bool ended = false;  // no more input
    bool failed = false; // ...because a read failed
    RefillFn refill = nullptr;
    void *context = nullptr;
};

inline ByteSource makeByteSource(RefillFn refill, void *context) {
    ByteSource s;
    s.refill = refill;
    s.context = context;
    return s;
}

// RefillFn of a source that holds all its input from the start.
inline ptrdiff_t noMoreInput(void *, const uint8_t **) { return 0; }

// A source over size bytes in memory, all of them at once.
inline ByteSource byteSourceOver(const uint8_t *data, size_t size) {
    ByteSource s = makeByteSource(noMoreInput, nullptr);
    s.block = data;
    s.filled = size;
    return s;
}

inline size_t available(const ByteSource &s) { return s.filled - s.position; }

// Why the source stopped: ended or failed.
inline ReadStatus endStatus(const ByteSource &s) { return s.failed ? ReadStatus::failed : ReadStatus::ended; }

// Replaces the block with the next bytes of the input. False at the end.
inline bool refillSource(ByteSource &s) {
    s.position = 0;
    s.filled = 0;
    if (s.ended) return false;
    const uint8_t *data = nullptr;
    const ptrdiff_t got = s.refill(s.context, &data);
    if (got <= 0 || data == nullptr) {
        s.ended = true;
        s.failed = got < 0;
        return false;
    }
    s.block = data;
    s.filled = static_cast<size_t>(got);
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
        s.position += part;
        out += part;
        n -= part;
    }
    return true;
}

inline bool skipBytes(ByteSource &s, size_t n) {
    while (n > 0) {
        if (s.position == s.filled && !refillSource(s)) return false;
        const size_t part = std::min(n, available(s));
        s.position += part;
        n -= part;
    }
    return true;
}

} // namespace gemimg
