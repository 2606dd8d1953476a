// The fuzz targets' input formats: what the bytes of an input mean, and
// how the seed generator writes an input for chosen settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gemimg_checks {

using Bytes = std::vector<uint8_t>;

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

} // namespace gemimg_checks
