// Scan-line encoder for one-plane rows. It writes three record kinds only:
//
//   solid run    n equal bytes 00 (one byte n) or FF (one byte 80 + n), 2..127
//   pattern run  n equal bytes v of any other value: 00 n v, 2..127
//   literal run  80 n and the n bytes, 1..126
//
// Two equal bytes always make a run and a single byte is always literal; runs
// longer than 127 bytes split into 127-byte records from the left. No record
// crosses into the next row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/writer/byte_sink.h"

namespace gemimg {

inline constexpr size_t kRunLimit = 127;
inline constexpr size_t kLiteralLimit = 126;

// Encodes the first `width` bytes of row into sink, each byte complemented
// first when invert is set.
void encodeRow(const uint8_t *row, size_t width, bool invert, ByteSink &sink);

} // namespace gemimg
