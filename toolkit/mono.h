// Bitmap rows as 1 bit per pixel, a set bit meaning ink (a dark pixel):
// what a one-plane GEM file and a PBM hold.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "toolkit/bitmap.h"

namespace toolkit {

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
    void threshold(const uint8_t *lum, uint8_t *out) const;
    void diffuse(uint8_t *out);
    void restartDiffusion();

    const Bitmap &bitmap_;
    MonoOptions options_;
    size_t rowBytes_;
    std::array<uint8_t, 256> lut_{};
    std::vector<uint8_t> lum_;
    // Error diffusion: the image row the errors are for, and the errors
    // (in sixteenths of a level) of that row and the next, one pixel of
    // margin at either end.
    int32_t nextImageRow_ = 0;
    std::vector<int32_t> errors_, nextErrors_;
    std::vector<uint8_t> scratch_;
};

// The threshold as a luminance level: a pixel is ink when its luminance is
// below this value.
inline int32_t inkBelow(int32_t thresholdPercent) { return (thresholdPercent * 255 + 99) / 100; }

} // namespace toolkit
