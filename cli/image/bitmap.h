// The tool's bitmap: pixels in memory around the public BitmapRecord, the
// record a filter host hands to the filter too.
//
// Depths and pixel layouts (rows padded to 32 bits, leftmost pixel first):
//   1, 4, 8  palette indexes, the leftmost pixel in the high bits of a byte;
//            `palette()` gives the colours.
//   16       2 bytes a pixel, little-endian 0RRRRRGG GGGBBBBB (5 bits each).
//   24       3 bytes a pixel: blue, green, red.
//   32       4 bytes a pixel: blue, green, red, 0 (a PaletteEntry).
//
// Row `i` of the storage is image row `i` from the top for TOP_FIRST and from
// the bottom for BOTTOM_FIRST; `imageRow(y)` always counts from the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "gemimg/gemimg.h"

namespace image {

inline bool isBitmapDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Bytes of one stored row: width * bits rounded up to whole 32-bit words.
inline size_t strideFor(int32_t width, int32_t bits) {
    return (static_cast<size_t>(width) * static_cast<size_t>(bits) + 31) / 32 * 4;
}

// Largest width or height a bitmap takes.
inline constexpr int32_t kMaxBitmapSide = 1 << 24;

class Bitmap {
public:
    Bitmap() = default;

    // Gives the bitmap new, zeroed pixels. False (and the bitmap left as it
    // was) for a depth the bitmap does not hold, a negative or too large
    // size, or when memory is short. Resolution 0 means "not known".
    bool allocate(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t viewPerspective = TOP_FIRST);

    // Takes over `block` (from malloc, realloc or calloc; freed with free),
    // which holds height rows of strideFor(width, bitsPerPixel) bytes, top
    // row first. False (block not taken) for what allocate() refuses.
    bool adopt(uint8_t *block, int32_t width, int32_t height, int32_t bitsPerPixel);

    BitmapRecord &record() { return record_; }
    const BitmapRecord &record() const { return record_; }

    int32_t width() const { return record_.width; }
    int32_t height() const { return record_.height; }
    int32_t bitsPerPixel() const { return record_.bitsPerPixel; }
    int32_t viewPerspective() const { return record_.viewPerspective; }
    bool indexed() const { return record_.bitsPerPixel <= 8; }
    size_t stride() const { return stride_; }

    uint8_t *row(int32_t index) { return pixels_.get() + static_cast<size_t>(index) * stride_; }
    const uint8_t *row(int32_t index) const { return pixels_.get() + static_cast<size_t>(index) * stride_; }

    // The storage row that holds image row y (0 = top).
    int32_t storageIndex(int32_t y) const {
        return record_.viewPerspective == BOTTOM_FIRST ? record_.height - 1 - y : y;
    }
    uint8_t *imageRow(int32_t y) { return row(storageIndex(y)); }
    const uint8_t *imageRow(int32_t y) const { return row(storageIndex(y)); }

    // The colorCount entries in use.
    std::span<const PaletteEntry> palette() const;
    // At most 256 entries; colorCount becomes their number.
    void setPalette(std::span<const PaletteEntry> entries);

    void setResolution(int32_t x, int32_t y) {
        record_.xResolution = x;
        record_.yResolution = y;
    }
    bool hasResolution() const { return record_.xResolution > 0 && record_.yResolution > 0; }

private:
    struct FreeBlock {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    BitmapRecord record_{};
    std::unique_ptr<uint8_t[], FreeBlock> pixels_;
    size_t stride_ = 0;
};

} // namespace image
