// Bitmap rows as 1 bit per pixel, a set bit meaning ink (a dark pixel):
// what a one-plane GEM file and a PBM hold.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cli/image/bitmap.h"

namespace image {

enum class MonoMethod : int32_t { threshold = 0, dither = 1 };

struct MonoOptions {
    // A pixel whose luminance is below this share of white is ink.
    int32_t thresholdPercent = 50;
    // Floyd-Steinberg error diffusion instead of a plain threshold.
    MonoMethod method = MonoMethod::threshold;
};

inline bool isThresholdPercent(int32_t v) { return v >= 0 && v <= 100; }

// True when palette entry 1 of a 1-bit bitmap is lighter than entry 0: then
// its set bits are the light colour and must be complemented to mean ink.
bool lightIsSet(const Bitmap &bitmap);

// Luminance rows (one byte a pixel, 0 black) to ink rows (1 bit a pixel, a
// set bit for ink), one image row after another from the top: by the
// threshold, or by error diffusion, which carries each row's error into the
// next. Bits past the width in the last byte are 0.
class InkFromLuminance {
public:
    InkFromLuminance(int32_t width, MonoOptions options);

    // The ink of the next image row from its width luminance bytes.
    void next(const uint8_t *lum, uint8_t *out);
    // Starts again at the top row: the error carried so far is dropped.
    void restart();
    // Image rows given since the top.
    int32_t rowsDone() const { return rowsDone_; }

private:
    void threshold(const uint8_t *lum, uint8_t *out) const;
    void diffuse(const uint8_t *lum, uint8_t *out);

    int32_t width_;
    MonoOptions options_;
    int32_t rowsDone_ = 0;
    // Error diffusion: the errors (in sixteenths of a level) of the row
    // being converted and of the next, one pixel of margin at either end.
    std::vector<int32_t> errors_, nextErrors_;
};

// Delivers the rows of one bitmap at 1 bit per pixel. A 1-bit bitmap is
// passed through as it is stored (`passThrough()`), ink being the clear bits
// when `inverted()`; any other bitmap is converted from luminance, by the
// threshold or by error diffusion, and its set bits are always ink. Bits past
// the width in the last byte are 0 (before any complementing).
class MonoRows {
public:
    MonoRows(const Bitmap &bitmap, MonoOptions options);

    bool passThrough() const { return bitmap_.bitsPerPixel() == 1; }
    bool inverted() const { return passThrough() && lightIsSet(bitmap_); }
    size_t rowBytes() const { return rowBytes_; }

    // Storage row `index` into out (rowBytes() bytes), as described above.
    void fill(int32_t index, uint8_t *out);
    // The same with ink always a set bit: pass-through rows of an inverted
    // bitmap come complemented.
    void fillInk(int32_t index, uint8_t *out);

private:
    const Bitmap &bitmap_;
    MonoOptions options_;
    size_t rowBytes_;
    std::array<uint8_t, 256> lut_{};
    std::vector<uint8_t> lum_;
    InkFromLuminance ink_;
    std::vector<uint8_t> scratch_;
};

// The ink of an image whose rows come one at a time, top first, each in a
// bitmap of the layout's depth and palette (a bitmap of one row being filled
// again and again, or rows of a whole image): 1-bit rows pass through with
// the darker colour as ink, other rows go through InkFromLuminance.
class InkRows {
public:
    InkRows(const Bitmap &layout, MonoOptions options);

    size_t rowBytes() const { return rowBytes_; }
    // The ink of the next image row, storage row `index` of `bitmap`.
    void next(const Bitmap &bitmap, int32_t index, uint8_t *out);

private:
    int32_t width_;
    int32_t bits_;
    bool invert_;
    size_t rowBytes_;
    std::array<uint8_t, 256> lut_{};
    std::vector<uint8_t> lum_;
    InkFromLuminance ink_;
};

// The threshold as a luminance level: a pixel is ink when its luminance is
// below this value.
inline int32_t inkBelow(int32_t thresholdPercent) { return (thresholdPercent * 255 + 99) / 100; }

} // namespace image
