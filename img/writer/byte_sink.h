// A push sink of bytes over a fixed buffer: the buffer is flushed the moment
// it is full. After a failed flush the sink takes nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gemimg {

// Writes count bytes of data; true when all of them were stored.
using FlushFn = bool (*)(void *context, const uint8_t *data, int32_t count);

struct ByteSink {
    uint8_t *data = nullptr;
    int32_t capacity = 0;
    int32_t fill = 0;
    bool failed = false;
    FlushFn flush = nullptr;
    void *context = nullptr;
};

inline ByteSink makeByteSink(uint8_t *data, int32_t capacity, FlushFn flush, void *context) {
    ByteSink s;
    s.data = data;
    s.capacity = capacity;
    s.flush = flush;
    s.context = context;
    return s;
}

// Writes what the buffer holds (also when it holds nothing).
inline bool flushSink(ByteSink &s) {
    if (s.failed) return false;
    const bool ok = s.flush(s.context, s.data, s.fill);
    s.fill = 0;
    s.failed = !ok;
    return ok;
}

inline void putBytes(ByteSink &s, const uint8_t *bytes, size_t n) {
    while (n > 0 && !s.failed) {
        const size_t room = static_cast<size_t>(s.capacity - s.fill);
        const size_t part = n < room ? n : room;
        std::memcpy(s.data + s.fill, bytes, part);
        s.fill += static_cast<int32_t>(part);
        bytes += part;
        n -= part;
        if (s.fill == s.capacity) flushSink(s);
    }
}

// As putBytes, every byte complemented.
inline void putInverted(ByteSink &s, const uint8_t *bytes, size_t n) {
    while (n > 0 && !s.failed) {
        const size_t room = static_cast<size_t>(s.capacity - s.fill);
        const size_t part = n < room ? n : room;
        uint8_t *out = s.data + s.fill;
        for (size_t i = 0; i < part; ++i) out[i] = static_cast<uint8_t>(~bytes[i]);
        s.fill += static_cast<int32_t>(part);
        bytes += part;
        n -= part;
        if (s.fill == s.capacity) flushSink(s);
    }
}

} // namespace gemimg
