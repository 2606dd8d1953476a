// The checks a save must pass: a 1-bit image saved with fltSave through a
// small host's row-conversion services comes back from fltLoad as it was
// (complemented where the host asked for inverted rows), and a save that a
// kernel failure or the host ends cleans up after itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/filter_api.h"
#include "checks/mem_file.h"

namespace gemimg_checks {

// What goes wrong on purpose during the save.
enum class SaveFault : uint8_t { none, openFails, allocFails, writeFails, getRowFails };

struct SaveImage {
    int32_t width = 0;
    int32_t height = 0;
    bool invert = false;      // the host's rows are complemented before encoding
    bool bottomFirst = false; // bitmap row 0 is the bottom of the image
    SaveFault fault = SaveFault::none;
    int32_t faultAt = 1;      // the nth write, or the bitmap row whose getRow fails
    int32_t readBufferSize = 4096; // for loading the file back
    std::vector<Bytes> rows;  // by bitmap row index, (width + 7) / 8 bytes each
};

// A fuzz input: a flags byte, the width (2 bytes), the height, a parameter
// byte, then row bytes, used over and over to fill every row.
SaveImage parseSaveInput(const uint8_t *data, size_t size);
// An input that parseSaveInput turns into image (whose rows repeat bytes).
Bytes saveInputFor(const SaveImage &image, const Bytes &rowBytes);

std::string checkRoundtrip(const FilterApi &filter, const SaveImage &image);
std::string checkRoundtripInput(const FilterApi &filter, const uint8_t *data, size_t size);

} // namespace gemimg_checks
