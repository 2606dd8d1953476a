// True-colour scan lines as rows of colours.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/header.h"

namespace gemimg {

// The order of the colour bytes of a row.
enum class ColourOrder : uint8_t {
    rgb,  // red, green, blue
    bgr,  // blue, green, red, as the host's palette entries
    rgba, // red, green, blue, alpha 255
};

inline constexpr size_t colourBytes(ColourOrder order) { return order == ColourOrder::rgba ? 4 : 3; }

// 5- and 6-bit channels widened to 8 bits by repeating their top bits.
inline constexpr uint8_t widen5(uint32_t v) { return static_cast<uint8_t>(v << 3 | v >> 2); }
inline constexpr uint8_t widen6(uint32_t v) { return static_cast<uint8_t>(v << 2 | v >> 4); }

// The colours of the first `width` pixels of a decoded true-colour line
// (pixels is not Pixels::indexed) into out, colourBytes(order) a pixel.
// Nothing is stored past them.
void trueColourRow(Pixels pixels, const uint8_t *line, uint32_t width, ColourOrder order, uint8_t *out);

} // namespace gemimg
