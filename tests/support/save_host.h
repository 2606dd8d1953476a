// A small host for saves: row-conversion services over rows held in memory,
// with knobs to make them fail and a log of how the filter called them. The
// Linux and the Windows tests share it.
#pragma once

#include <filesystem>
#include <vector>

#include "gemimg/gemimg.h"
#include "support/files.h"

namespace testing_support {

struct SaveHost {
    // Bitmap rows by their bitmap row index, (width * bits + 7) / 8 bytes
    // each at the depth prepareRows is asked for.
    std::vector<Bytes> rows;
    bool invert = false;
    int32_t prepareResult = 1;
    int32_t failRowAt = -1; // getRow returns failResult for this bitmap row
    int32_t failResult = -3;

    // What the filter did.
    int prepares = 0;
    int32_t preparedBits = 0; // the depth prepareRows was asked for
    int releases = 0;
    std::vector<int32_t> requested;

    BitmapRecord bitmap{};
    FltRowFormat format{};
    Bytes rowBuffer;
};

// Sets up host.bitmap (width, height, viewPerspective, xResolution, and
// bitsPerPixel for 4 and 8) and calls save (a module's fltSave) for file at
// bitsPerPixel. host.bitmap's palette and colorCount stay as the caller set
// them. Returns fltSave's result.
int32_t saveThrough(FltSaveFn save, SaveHost &host, const char *file, int32_t width, int32_t height,
                    int32_t viewPerspective = TOP_FIRST, int32_t xResolution = 300, int32_t bitsPerPixel = 1);

// saveThrough the real module of the platform (support/filter_module.h).
int32_t saveWith(SaveHost &host, const std::filesystem::path &file, int32_t width, int32_t height,
                 int32_t viewPerspective = TOP_FIRST, int32_t xResolution = 300, int32_t bitsPerPixel = 1);

} // namespace testing_support
