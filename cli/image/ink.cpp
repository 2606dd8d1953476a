/*
 * Turns bitmap rows into packed rows of ink bits. One-bit rows are copied, complemented where
 * needed, and masked; other depths go through rowToLuminance and then InkFromLuminance, which
 * thresholds or diffuses. MonoRows holds a whole bitmap and serves its rows in whatever order they
 * are asked for, while InkRows takes them as they arrive from the top. With diffusion the result
 * of a row depends on the rows above it, so that order matters.
 */
#include "cli/image/ink.h"

#include <algorithm>
#include <cstring>

#include "cli/image/pixels.h"

namespace image {
namespace {

uint8_t widthMask(int32_t width) {
    // Keeps the high bits that are pixels: width 10 leaves 2 in the last byte, and 0xFF00 >> 2 cut
    // to a byte is 0xC0.
    return static_cast<uint8_t>(width % 8 ? 0xFF00 >> (width % 8) : 0xFF);
}

} // namespace

bool lightIsSet(const Bitmap &bitmap) {
    const BitmapRecord &r = bitmap.record();
    if (r.colorCount < 2) return false;
    return luminance(r.palette[1]) > luminance(r.palette[0]);
}

InkFromLuminance::InkFromLuminance(int32_t width, MonoOptions options) : width_(width), options_(options) {
    options_.thresholdPercent = std::clamp(options_.thresholdPercent, 0, 100);
    if (options_.method == MonoMethod::dither) {
        // The two extra cells let pixel 0 write down-left and the last pixel write right without
        // bounds tests.
        errors_.assign(static_cast<size_t>(width) + 2, 0);
        nextErrors_.assign(errors_.size(), 0);
    }
}

void InkFromLuminance::restart() {
    std::fill(errors_.begin(), errors_.end(), 0);
    std::fill(nextErrors_.begin(), nextErrors_.end(), 0);
    rowsDone_ = 0;
}

void InkFromLuminance::next(const uint8_t *lum, uint8_t *out) {
    if (options_.method == MonoMethod::threshold) threshold(lum, out);
    else diffuse(lum, out);
    ++rowsDone_;
}

void InkFromLuminance::threshold(const uint8_t *lum, uint8_t *out) const {
    // 50 percent gives (12750 + 99) / 100 = 128, so luminance 127 is ink and 128 is not.
    const int32_t cut = inkBelow(options_.thresholdPercent);
    const int32_t whole = width_ / 8;
    for (int32_t i = 0; i < whole; ++i, lum += 8) {
        uint32_t byte = 0;
        for (int32_t k = 0; k < 8; ++k) byte = byte << 1 | (lum[k] < cut ? 1u : 0u);
        out[i] = static_cast<uint8_t>(byte);
    }
    if (width_ % 8 != 0) {
        uint32_t byte = 0;
        // The width test comes before lum[k], so nothing past the row is read and the spare bits
        // become 0.
        for (int32_t k = 0; k < 8; ++k) byte = byte << 1 | (k < width_ % 8 && lum[k] < cut ? 1u : 0u);
        out[whole] = static_cast<uint8_t>(byte);
    }
}

// One image row of Floyd-Steinberg error diffusion, left to right; errors go
// 7/16 right, 3/16 down-left, 5/16 down and 1/16 down-right.
void InkFromLuminance::diffuse(const uint8_t *lum, uint8_t *out) {
    const int32_t cut16 = options_.thresholdPercent * 255 * 16; // compared with value * 100
    const size_t bytes = (static_cast<size_t>(width_) + 7) / 8;
    if (bytes > 0) std::memset(out, 0, bytes);
    int32_t *err = errors_.data() + 1;
    int32_t *below = nextErrors_.data() + 1;
    for (int32_t x = 0; x < width_; ++x) {
        const int32_t value = lum[x] * 16 + err[x];
        const bool ink = value * 100 < cut16;
        if (ink) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        // The error is what the chosen level, 0 or 4080, misses. Luminance 100 with no error
        // carried in has value 1600 and becomes ink at 50 percent; it passes 700 right, 300
        // down-left, 500 down and 100 down-right.
        const int32_t e = value - (ink ? 0 : 255 * 16);
        err[x + 1] += e * 7 / 16;
        below[x - 1] += e * 3 / 16;
        below[x] += e * 5 / 16;
        below[x + 1] += e / 16;
    }
    // The errors gathered for the row below become the current ones; the used buffer must be
    // zeroed because the next row adds into it.
    errors_.swap(nextErrors_);
    std::fill(nextErrors_.begin(), nextErrors_.end(), 0);
}

MonoRows::MonoRows(const Bitmap &bitmap, MonoOptions options)
    : bitmap_(bitmap), options_(options), rowBytes_((static_cast<size_t>(bitmap.width()) + 7) / 8),
      ink_(bitmap.bitsPerPixel() == 1 ? 0 : bitmap.width(), options) {
    if (passThrough()) return;
    if (bitmap.indexed()) lut_ = paletteLuminance(bitmap);
    lum_.resize(static_cast<size_t>(bitmap.width()));
}

void MonoRows::fill(int32_t index, uint8_t *out) {
    if (rowBytes_ == 0) return;
    if (passThrough()) {
        std::memcpy(out, bitmap_.row(index), rowBytes_);
        out[rowBytes_ - 1] &= widthMask(bitmap_.width());
        return;
    }
    if (options_.method == MonoMethod::threshold) {
        rowToLuminance(bitmap_, index, lut_, lum_.data());
        ink_.next(lum_.data(), out);
        return;
    }
    // Error diffusion runs down the image. Rows asked for in any other order
    // are diffused again from the top, so that every row comes out the same
    // whichever way it is asked for.
    const int32_t y = bitmap_.storageIndex(index);
    // After rows 0 to 4, rowsDone() is 5. Asking for row 2 restarts, diffuses rows 0 and 1 into
    // scratch_ and then row 2 into out; asking for row 7 just runs through 5 and 6. Reading from
    // the bottom up therefore repeats the work above each row.
    if (y < ink_.rowsDone()) ink_.restart();
    if (scratch_.size() < rowBytes_) scratch_.resize(rowBytes_);
    while (ink_.rowsDone() < y) {
        rowToLuminance(bitmap_, bitmap_.storageIndex(ink_.rowsDone()), lut_, lum_.data());
        ink_.next(lum_.data(), scratch_.data());
    }
    rowToLuminance(bitmap_, index, lut_, lum_.data());
    ink_.next(lum_.data(), out);
}

void MonoRows::fillInk(int32_t index, uint8_t *out) {
    fill(index, out);
    if (!inverted() || rowBytes_ == 0) return;
    for (size_t i = 0; i < rowBytes_; ++i) out[i] = static_cast<uint8_t>(~out[i]);
    // Complementing turned the zero padding bits into ones, so they are masked again.
    out[rowBytes_ - 1] &= widthMask(bitmap_.width());
}

} // namespace image

namespace image {

InkRows::InkRows(const Bitmap &layout, MonoOptions options)
    : width_(layout.width()), bits_(layout.bitsPerPixel()), invert_(bits_ == 1 && lightIsSet(layout)),
      rowBytes_((static_cast<size_t>(layout.width()) + 7) / 8), ink_(bits_ == 1 ? 0 : layout.width(), options) {
    if (bits_ == 1) return;
    if (layout.indexed()) lut_ = paletteLuminance(layout);
    lum_.resize(static_cast<size_t>(width_));
}

void InkRows::next(const Bitmap &bitmap, int32_t index, uint8_t *out) {
    if (rowBytes_ == 0) return;
    if (bits_ == 1) {
        const uint8_t *row = bitmap.row(index);
        if (invert_)
            for (size_t i = 0; i < rowBytes_; ++i) out[i] = static_cast<uint8_t>(~row[i]);
        else
            std::memcpy(out, row, rowBytes_);
        out[rowBytes_ - 1] &= widthMask(width_);
        return;
    }
    rowToLuminance(bitmap, index, lut_, lum_.data());
    // Counts as the next image row whatever `index` says, as there is no restart here.
    ink_.next(lum_.data(), out);
}

} // namespace image
