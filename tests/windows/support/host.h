// A small Windows host for the tests: the filter DLL loaded with
// LoadLibrary, scratch files, GEM images built byte by byte, whole loads and
// saves through the DLL, and SHA-256 from the system's bcrypt.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gemimg/gemimg.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

namespace windows_tests {

using testing_support::Bytes;

struct FilterDll {
    HMODULE module = nullptr;
    FltNotifyFn notify = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

// gemimg-filter.dll, found as a host finds it (beside the program), loaded
// once per process; aborts the program if it cannot be loaded.
const FilterDll &filter();

// Scratch folders and whole files as the Linux tests have them; a path
// for the filter is its narrow string (path(name).string()).
using testing_support::readFile;
using testing_support::ScratchDir;

// An image with an 8-word header: version 1, planes, pattern length 1, the
// pixel sizes, width and height, then the records.
Bytes image(uint16_t planes, uint16_t pixelWidth, uint16_t pixelHeight, uint16_t width, uint16_t height,
            const Bytes &records);

struct LoadOutcome {
    int32_t infoResult = 0;
    int32_t loadResult = 0;
    FileInfoRecord info{};
    BitmapRecord bitmap{};
    std::vector<Bytes> rows; // each (width * bits + 7) / 8 bytes
};

// fltInfo on a handle the host opened with openFlags, then fltLoad with a
// callback that keeps every row.
LoadOutcome loadImage(const std::string &file, int32_t readBufferSize = 4096,
                      int32_t openFlags = TAV_O_BINARY | TAV_O_RDONLY);

// The picture as RGB, 3 bytes a pixel, through the bitmap's palette.
Bytes toRgb(const LoadOutcome &outcome);

std::string sha256Hex(const Bytes &bytes);

// The save host the Linux tests use too: one-bit rows held in memory.
using testing_support::SaveHost;

// saveThrough the DLL's fltSave.
int32_t saveWith(SaveHost &host, const std::string &file, int32_t width, int32_t height,
                 int32_t viewPerspective = TOP_FIRST, int32_t xResolution = 300);

} // namespace windows_tests
