/*
 * Turns bitmap rows into packed 1-bit rows, leftmost pixel in the high bit. fill() copies 1-bit
 * rows, thresholds each row by itself, or diffuses errors down the image; fillInk() adds the
 * complement that makes set bits mean ink. Only diffusion carries state between calls:
 * nextImageRow_ and errors_ must always describe the same row.
 */
#include "toolkit/mono.h"

#include <algorithm>
#include <cstring>

#include "toolkit/pixels.h"

namespace toolkit {
namespace {

// Keeps the used bits of the last byte: width 10 gives 0xFF00 >> 2 = 0x3FC0, cut to 0xC0, the top
// two bits.
uint8_t widthMask(int32_t width) {
    return static_cast<uint8_t>(width % 8 ? 0xFF00 >> (width % 8) : 0xFF);
}

} // namespace

bool lightIsSet(const Bitmap &bitmap) {
    const BitmapRecord &r = bitmap.record();
    // With fewer than two colours there is nothing to compare, and the bits stay as stored.
    if (r.colorCount < 2) return false;
    return luminance(r.palette[1]) > luminance(r.palette[0]);
}

MonoRows::MonoRows(const Bitmap &bitmap, MonoOptions options)
    : bitmap_(bitmap), options_(options), rowBytes_((static_cast<size_t>(bitmap.width()) + 7) / 8) {
    options_.thresholdPercent = std::clamp(options_.thresholdPercent, 0, 100);
    // Copied rows need no luminance table, row buffer or error rows.
    if (passThrough()) return;
    if (bitmap.indexed()) lut_ = paletteLuminance(bitmap);
    lum_.resize(static_cast<size_t>(bitmap.width()));
    if (options_.method == MonoMethod::dither) {
        errors_.assign(static_cast<size_t>(bitmap.width()) + 2, 0);
        nextErrors_.assign(errors_.size(), 0);
    }
}

void MonoRows::threshold(const uint8_t *lum, uint8_t *out) const {
    // At 50 percent the cut is 128, so 127 is ink and 128 is not; at 0 nothing is ink.
    const int32_t cut = inkBelow(options_.thresholdPercent);
    const int32_t width = bitmap_.width();
    const int32_t whole = width / 8;
    for (int32_t i = 0; i < whole; ++i, lum += 8) {
        uint32_t byte = 0;
        for (int32_t k = 0; k < 8; ++k) byte = byte << 1 | (lum[k] < cut ? 1u : 0u);
        out[i] = static_cast<uint8_t>(byte);
    }
    if (width % 8 != 0) {
        uint32_t byte = 0;
        // The width test comes first so that lum is not read past the row; the missing pixels
        // become 0 bits.
        for (int32_t k = 0; k < 8; ++k) byte = byte << 1 | (k < width % 8 && lum[k] < cut ? 1u : 0u);
        out[whole] = static_cast<uint8_t>(byte);
    }
}

void MonoRows::restartDiffusion() {
    std::fill(errors_.begin(), errors_.end(), 0);
    std::fill(nextErrors_.begin(), nextErrors_.end(), 0);
    nextImageRow_ = 0;
}

// One image row of Floyd-Steinberg error diffusion, left to right, from the
// luminance in lum_; errors go 7/16 right, 3/16 down-left, 5/16 down and
// 1/16 down-right.
void MonoRows::diffuse(uint8_t *out) {
    const int32_t width = bitmap_.width();
    const int32_t cut16 = options_.thresholdPercent * 255 * 16; // compared with value * 100
    std::memset(out, 0, rowBytes_);
    // Skipping one margin entry makes err[width] and below[-1] valid, so the edge pixels need no
    // special case.
    int32_t *err = errors_.data() + 1;
    int32_t *below = nextErrors_.data() + 1;
    for (int32_t x = 0; x < width; ++x) {
        const int32_t value = lum_[x] * 16 + err[x];
        const bool ink = value * 100 < cut16;
        if (ink) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        // The error is what the chosen black or white leaves over. At 50 percent, luminance 100
        // with no carried error gives 1600, which is ink; 700 goes right, 300 down-left, 500 down
        // and 100 down-right.
        const int32_t e = value - (ink ? 0 : 255 * 16);
        err[x + 1] += e * 7 / 16;
        below[x - 1] += e * 3 / 16;
        below[x] += e * 5 / 16;
        below[x + 1] += e / 16;
    }
    // The row below becomes the current one, and the other buffer must be zero before errors are
    // added to it again.
    errors_.swap(nextErrors_);
    std::fill(nextErrors_.begin(), nextErrors_.end(), 0);
    ++nextImageRow_;
}

void MonoRows::fill(int32_t index, uint8_t *out) {
    // Without this, a zero-width bitmap would index byte -1 below.
    if (rowBytes_ == 0) return;
    if (passThrough()) {
        std::memcpy(out, bitmap_.row(index), rowBytes_);
        out[rowBytes_ - 1] &= widthMask(bitmap_.width());
        return;
    }
    if (options_.method == MonoMethod::threshold) {
        rowToLuminance(bitmap_, index, lut_, lum_.data());
        threshold(lum_.data(), out);
        return;
    }
    // Error diffusion runs down the image. Rows asked for in any other order
    // are diffused again from the top, so that every row comes out the same
    // whichever way it is asked for.
    const int32_t y = bitmap_.storageIndex(index);
    // After row 5 the next row is 6. Asking for row 4 then starts over, diffusing rows 0 to 3 into
    // scratch_ before row 4 goes to out, so reading bottom first costs far more than top first.
    if (y < nextImageRow_) restartDiffusion();
    if (scratch_.size() < rowBytes_) scratch_.resize(rowBytes_);
    // diffuse() advances nextImageRow_, which ends this loop.
    while (nextImageRow_ < y) {
        rowToLuminance(bitmap_, bitmap_.storageIndex(nextImageRow_), lut_, lum_.data());
        diffuse(scratch_.data());
    }
    rowToLuminance(bitmap_, index, lut_, lum_.data());
    diffuse(out);
}

void MonoRows::fillInk(int32_t index, uint8_t *out) {
    fill(index, out);
    if (!inverted() || rowBytes_ == 0) return;
    for (size_t i = 0; i < rowBytes_; ++i) out[i] = static_cast<uint8_t>(~out[i]);
    // Complementing turned the zero bits past the width into ones; they are cleared again.
    out[rowBytes_ - 1] &= widthMask(bitmap_.width());
}

} // namespace toolkit
