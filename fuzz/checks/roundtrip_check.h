// The checks a save must pass: a 1-bit image saved with fltSave through a
// small host's row-conversion services comes back from fltLoad as it was
// (complemented where the host asked for inverted rows), and a save that a
// kernel failure or the host ends cleans up after itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/filter_api.h"
#include "checks/inputs.h"

namespace gemimg_checks {

std::string checkRoundtrip(const FilterApi &filter, const SaveImage &image);
std::string checkRoundtripInput(const FilterApi &filter, const uint8_t *data, size_t size);

} // namespace gemimg_checks
