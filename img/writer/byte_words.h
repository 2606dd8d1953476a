// Bytes read as one word, for the writer's word-at-a-time scans.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gemimg {

// kBytes bytes (1 to 8) from b, b[0] in the low byte, whatever the
// machine's order.
template <size_t kBytes = 8>
inline uint64_t loadLow(const uint8_t *b) {
    static_assert(kBytes >= 1 && kBytes <= 8);
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, b, kBytes);
    } else {
        for (size_t i = kBytes; i-- > 0;) v = v << 8 | b[i];
    }
    return v;
}

} // namespace gemimg
