// The checks every load must pass, whatever the file holds: fltInfo and then
// fltLoad through the kernel library, with the read-buffer size, the bitmap
// and the callback's behaviour taken from the last bytes of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/filter_api.h"
#include "checks/mem_file.h"

namespace gemimg_checks {

// How the fileInfo handed to fltLoad is made.
enum class InfoSource : uint8_t {
    probe,         // as fltInfo filled it; no load when fltInfo refused the file
    planesRotated, // then 1, 4, 8 planes become 4, 8, 1
    widthPlusOne,  // then one pixel wider
    forged,        // from the header words as they stand, accepted or not
};

struct LoadSettings {
    int32_t readBufferSize = 4096; // 1..65536
    int32_t bitmapBits = 1;        // any value; only 1, 4, 8, 16, 24, 32 load
    int32_t order = 0;             // bitmap.order on entry
    uint8_t widthRule = 0;         // bitmap.width from fileInfo.width, see bitmapWidth
    InfoSource info = InfoSource::probe;
    int32_t stopRow = -1;          // the callback ends the load at this row
};

inline constexpr size_t kLoadSettingsBytes = 4;
inline constexpr int32_t kStopResult = -4242;

// A fuzz input: the file, then kLoadSettingsBytes of settings. Inputs shorter
// than that are a file alone, loaded with the default settings.
struct LoadInput {
    const uint8_t *file;
    size_t fileSize;
    LoadSettings settings;
};

LoadInput splitLoadInput(const uint8_t *data, size_t size);
// The input that splitLoadInput turns into file and settings.
Bytes joinLoadInput(const Bytes &file, const LoadSettings &settings);

// bitmap.width for a file width under a width rule.
int32_t bitmapWidth(int32_t fileWidth, uint8_t rule);

// Peak bytes a load may hold through the kernel: the input block and two
// line buffers of 4 × the wider of the two widths + 16 bytes.
int64_t loadMemoryBound(int32_t readBufferSize, int32_t fileWidth, int32_t bitmapWidth);

// Runs the checks; returns an empty string when all of them hold, else what
// went wrong.
std::string checkLoad(const FilterApi &filter, const uint8_t *file, size_t size, const LoadSettings &settings);
std::string checkLoadInput(const FilterApi &filter, const uint8_t *data, size_t size);

} // namespace gemimg_checks
