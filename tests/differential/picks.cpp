/*
 * Draws random widths and buffer sizes from the caller's generator: a first draw picks a range,
 * later ones a value in it, so small values and edges come up far more often than in one even
 * draw.
 */
#include "differential/checks.h"

#include <algorithm>
#include <iterator>

namespace differential {

uint32_t pickWidth(std::mt19937 &rng) {
    switch (rng() % 5) {
    case 0: return 1 + static_cast<uint32_t>(rng() % 64);
    case 1: return 1 + static_cast<uint32_t>(rng() % 2048);
    case 2: return 1 + static_cast<uint32_t>(rng() % 65535);
    case 3: return 65535 - static_cast<uint32_t>(rng() % 64);
    default: {
        // Around a multiple of a record limit or a block, in bytes.
        static constexpr uint32_t kUnits[] = {64, 126, 127, 128, 255, 256};
        const uint32_t bytes = kUnits[rng() % std::size(kUnits)] * (1 + static_cast<uint32_t>(rng() % 8));
        // Eight pixels to a byte, as at one bit each, then up to 16 either way: 127 bytes give
        // widths 1000 to 1032.
        const auto pixels = static_cast<int64_t>(bytes) * 8 + static_cast<int64_t>(rng() % 33) - 16;
        return static_cast<uint32_t>(std::clamp<int64_t>(pixels, 1, 65535));
    }
    }
}

int32_t pickBufferSize(std::mt19937 &rng) {
    switch (rng() % 5) {
    case 0: return 1 + static_cast<int32_t>(rng() % 8);
    case 1: return 1 + static_cast<int32_t>(rng() % 512);
    case 2: {
        static constexpr int32_t kSizes[] = {4096, 32768, 65536};
        return kSizes[rng() % std::size(kSizes)];
    }
    // Two draws in five land here, and some sizes exceed 65536.
    default: return 1 + static_cast<int32_t>(rng() % 70000);
    }
}

} // namespace differential
