// The checks every load must pass, whatever the file holds: fltInfo and then
// fltLoad through the kernel library, with the read-buffer size, the bitmap
// and the callback's behaviour taken from the last bytes of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/filter_api.h"
#include "checks/inputs.h"

namespace gemimg_checks {

// bitmap.width for a file width under a width rule.
int32_t bitmapWidth(int32_t fileWidth, uint8_t rule);

// Peak bytes a load may hold through the kernel: the input block and two
// line buffers of 4 × the wider of the two widths + 16 bytes, the line one
// longer where a scan line of 24 planes is (3 × the file width rounded up
// to 16), and for a width whose rounding up to 8 is shorter than that, the
// first min(8, file height) of those lines, held while the line length is
// decided.
int64_t loadMemoryBound(int32_t readBufferSize, int32_t fileWidth, int32_t fileHeight, int32_t bitmapWidth);

// Runs the checks; returns an empty string when all of them hold, else what
// went wrong.
std::string checkLoad(const FilterApi &filter, const uint8_t *file, size_t size, const LoadSettings &settings);
std::string checkLoadInput(const FilterApi &filter, const uint8_t *data, size_t size);

} // namespace gemimg_checks
