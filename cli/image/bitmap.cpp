/*
 * Holds a picture's pixels together with the record that describes them. Both ways in, fresh
 * zeroed memory or a block handed over, check depth and size first and then set pixels, stride and
 * record together, so the header's row arithmetic agrees with the block. The palette sits inside
 * the record.
 */
#include "cli/image/bitmap.h"

#include <algorithm>
#include <cstring>

namespace image {

bool Bitmap::allocate(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t viewPerspective) {
    if (!isBitmapDepth(bitsPerPixel) || width < 0 || height < 0 || width > kMaxBitmapSide ||
        height > kMaxBitmapSide)
        return false;
    const size_t stride = strideFor(width, bitsPerPixel);
    const size_t bytes = stride * static_cast<size_t>(height);
    // calloc hands out zeroed pages lazily, so a large image that turns out
    // to be truncated costs little.
    auto *block = static_cast<uint8_t *>(std::calloc(bytes == 0 ? 1 : bytes, 1));
    // A picture of no bytes asks for one, since calloc(0) may return null and would look like a
    // lack of memory here.
    if (block == nullptr) return false;
    pixels_.reset(block);
    stride_ = stride;
    record_ = BitmapRecord{};
    record_.width = width;
    record_.height = height;
    record_.bitsPerPixel = bitsPerPixel;
    record_.viewPerspective = viewPerspective == BOTTOM_FIRST ? BOTTOM_FIRST : TOP_FIRST;
    return true;
}

bool Bitmap::adopt(uint8_t *block, int32_t width, int32_t height, int32_t bitsPerPixel) {
    if (block == nullptr || !isBitmapDepth(bitsPerPixel) || width < 0 || height < 0 || width > kMaxBitmapSide ||
        height > kMaxBitmapSide)
        return false;
    pixels_.reset(block);
    stride_ = strideFor(width, bitsPerPixel);
    record_ = BitmapRecord{};
    record_.width = width;
    record_.height = height;
    record_.bitsPerPixel = bitsPerPixel;
    record_.viewPerspective = TOP_FIRST;
    return true;
}

std::span<const PaletteEntry> Bitmap::palette() const {
    // Callers can write colorCount through record(), so it is clamped before it becomes a length.
    const auto count = static_cast<size_t>(std::clamp(record_.colorCount, 0, 256));
    return {record_.palette, count};
}

void Bitmap::setPalette(std::span<const PaletteEntry> entries) {
    const size_t n = std::min<size_t>(entries.size(), 256);
    std::copy_n(entries.begin(), n, record_.palette);
    // Clears what a longer earlier palette would leave behind.
    std::fill(record_.palette + n, record_.palette + 256, PaletteEntry{});
    record_.colorCount = static_cast<int32_t>(n);
}

} // namespace image
