// The filter's side of the toolkit's kernel library: the load and save open
// modes, and adapters that let the reader pull and the writer push bytes
// through a kernel file handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavcore/tavcore.h"

namespace gemimg::kernel {

inline constexpr int32_t kLoadFlags = TAV_O_BINARY | TAV_O_RDONLY;
inline constexpr int32_t kLoadMode = TAV_S_IREAD;
inline constexpr int32_t kSaveFlags = TAV_O_BINARY | TAV_O_TRUNC | TAV_O_CREAT | TAV_O_RDWR;
inline constexpr int32_t kSaveMode = TAV_S_IWRITE;

// Reads until count bytes arrived or the file ended; returns the bytes read.
inline int32_t readFully(int32_t handle, uint8_t *buf, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        const int32_t got = tavRead(handle, buf + done, count - done);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

// A file read through one block of the filter's own.
struct BlockInput {
    int32_t handle;
    uint8_t *block;
    int32_t capacity;
};

// RefillFn over a BlockInput: the next block-full of the file.
inline ptrdiff_t refillBlock(void *context, const uint8_t **data) {
    auto &in = *static_cast<BlockInput *>(context);
    const int32_t got = tavRead(in.handle, in.block, in.capacity);
    *data = in.block;
    return got > in.capacity ? in.capacity : got;
}

// FlushFn over a handle: true when the write stored every byte.
inline bool flushToHandle(void *context, const uint8_t *data, int32_t count) {
    return tavWrite(*static_cast<const int32_t *>(context), data, count) == count;
}

} // namespace gemimg::kernel
