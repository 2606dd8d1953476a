/*
 * Plays the host's side of a save. saveThrough puts the SaveHost's address in the bitmap and
 * passes three callbacks to the filter's save function. The filter is expected to prepare once,
 * fetch rows by index and release; each callback finds the SaveHost again through the bitmap, logs
 * the call and returns the configured result.
 */
#include "support/save_host.h"

#include <algorithm>

#include "fixtures/save_record.h"
#include "support/filter_module.h"

namespace testing_support {
namespace {

SaveHost &hostOf(BitmapRecord *bitmap) { return *static_cast<SaveHost *>(bitmap->hostData); }

int32_t prepare(BitmapRecord *bitmap, int32_t *rowState, int32_t bits, int32_t *slot, uint8_t **rowBuffer, int32_t,
                int32_t, int32_t, const FltRowFormat **rowFormat) {
    SaveHost &h = hostOf(bitmap);
    ++h.prepares;
    h.preparedBits = bits;
    // A result below 1 leaves the output arguments untouched, as a failed preparation has no
    // buffer to offer.
    if (h.prepareResult < 1) return h.prepareResult;
    // Rounds up to whole bytes and adds one spare: 10 pixels at 1 bit take 2 bytes, so 3 are
    // allotted.
    h.rowBuffer.assign((static_cast<size_t>(bitmap->width) * static_cast<size_t>(bits) + 7) / 8 + 1, 0);
    h.format.invert = h.invert ? 1 : 0;
    *rowState = 77;
    *slot = 5;
    *rowBuffer = h.rowBuffer.data();
    *rowFormat = &h.format;
    return h.prepareResult;
}

int32_t getRow(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer, int32_t index, int32_t count,
               int32_t slot, int32_t, int32_t, const FltRowFormat *rowFormat) {
    SaveHost &h = hostOf(bitmap);
    // Logged before the checks, so refused requests appear as well.
    h.requested.push_back(index);
    // The filter must hand back exactly what prepare gave it, including the arbitrary marks 77 and
    // 5, and ask for one row at a time.
    if (rowState != 77 || slot != 5 || count != 1 || rowFormat != &h.format || rowBuffer != h.rowBuffer.data())
        return -99;
    if (index == h.failRowAt) return h.failResult;
    // An index outside rows throws, so a wrong row number cannot pass unnoticed.
    const Bytes &row = h.rows.at(static_cast<size_t>(index));
    if (row.size() > h.rowBuffer.size()) return -98;
    std::copy(row.begin(), row.end(), rowBuffer);
    return FLT_SUCCESS;
}

int32_t release(BitmapRecord *bitmap, int32_t *, int32_t *, uint8_t **, const FltRowFormat **) {
    ++hostOf(bitmap).releases;
    return FLT_SUCCESS;
}

} // namespace

int32_t saveThrough(FltSaveFn save, SaveHost &host, const char *file, int32_t width, int32_t height,
                    int32_t viewPerspective, int32_t xResolution, int32_t bitsPerPixel) {
    host.bitmap.width = width;
    host.bitmap.height = height;
    // Other depths describe the bitmap as 1 bit, while the record still carries the requested
    // value, such as 24. Counters are not reset, so a reused host adds up its calls.
    host.bitmap.bitsPerPixel = bitsPerPixel == 4 || bitsPerPixel == 8 ? bitsPerPixel : 1;
    host.bitmap.viewPerspective = viewPerspective;
    host.bitmap.xResolution = xResolution;
    host.bitmap.hostData = &host;
    SaveRecord record = gemimg_fixtures::saveRecord(file, host.bitmap, bitsPerPixel, {prepare, getRow, release});
    return save(&record);
}

int32_t saveWith(SaveHost &host, const std::filesystem::path &file, int32_t width, int32_t height,
                 int32_t viewPerspective, int32_t xResolution, int32_t bitsPerPixel) {
    const std::string name = file.string(); // narrow on Windows too
    return saveThrough(filter().save, host, name.c_str(), width, height, viewPerspective, xResolution, bitsPerPixel);
}

} // namespace testing_support
