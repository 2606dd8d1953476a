// The checks every decode through the C API of libgemimg must pass, whatever
// the input holds: from memory, through a stream handing out a few bytes at a
// time, and row by row, the results, the rows decoded and the pixels agree,
// and the rows the input did not hold are white.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gemimg_checks {

// The first byte of data picks the stream's step and the format; the rest
// is the file. Returns an empty string when all checks hold, else what went
// wrong.
std::string checkCodecInput(const uint8_t *data, size_t size);

// The checks on one file, with a stream of `step` bytes a read and format fmt.
std::string checkCodec(const uint8_t *file, size_t size, size_t step, int fmt);

} // namespace gemimg_checks
