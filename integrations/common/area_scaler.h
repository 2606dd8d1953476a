// Scaling a picture down while its rows arrive, for the plug-ins that make
// thumbnails as they decode (gdk-pixbuf, Qt): every pixel of the smaller
// picture is the mean of the area of the picture it covers. In units where a
// source pixel is `to` wide and a pixel of the result `from` wide (to <=
// from), source pixel i covers [i * to, (i + 1) * to) and result pixel x
// [x * from, (x + 1) * from); a source pixel meets one result pixel or two,
// and gives each the length of their overlap as its weight. Rows go the same
// way. Rows are RGB, 3 bytes a pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gemimg_integrations {

struct Axis {
    uint32_t from = 0; // source pixels
    uint32_t to = 0;   // result pixels, at most from
};

struct Scaler {
    Axis across;
    Axis down;
    uint32_t *first = nullptr;  // across.from: the result pixel each source pixel meets first
    uint32_t *weight = nullptr; // across.from: its weight there; the rest goes to the next
    uint32_t *sums = nullptr;   // 3 * across.to: one source row, scaled across
    uint64_t *rows = nullptr;   // 3 * across.to: the result row being made
    uint32_t taken = 0;         // source rows taken
    uint32_t made = 0;          // result rows made

    Scaler() = default;
    Scaler(const Scaler &) = delete;
    Scaler &operator=(const Scaler &) = delete;
    ~Scaler();
};

// False when memory is short.
bool startScaler(Scaler &s, Axis across, Axis down);

// Takes the next source row (3 * across.from bytes); stores each result row
// it completes at pixels + row * stride.
void scaleRow(Scaler &s, const uint8_t *row, uint8_t *pixels, size_t stride);

// The source rows not taken are white: completes the result row being made
// and leaves the rows below it for the caller to whiten.
void finishScaledWhite(Scaler &s, uint8_t *pixels, size_t stride);

} // namespace gemimg_integrations
