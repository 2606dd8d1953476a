/*
 * Saves an image held in memory through a filter, then loads the file back and compares it row by
 * row. checkRoundtrip plays the host: prepareRows hands out one row buffer, getRow fills it on
 * request and releaseRows takes it back, with a SaveHost on bitmap.hostData recording the calls.
 * It can also make an open, allocation, write or row request fail, and then the exact error code
 * is checked instead of the file. A successful save goes on to checkSavedFile, which ends with the
 * general load checks.
 */
#include "checks/roundtrip_check.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "checks/load_check.h"
#include "checks/mem_file.h"
#include "fixtures/save_record.h"
#include "tavcore/tavcore.h"

namespace gemimg_checks {
namespace {

// Arbitrary marks that the filter has to carry from one host call to the next unchanged.
constexpr int32_t kRowState = 77;
constexpr int32_t kArg1 = 0x1111;
constexpr int32_t kArg2 = 0x2222;
constexpr int32_t kRowFailure = -3;

std::string str(int64_t v) { return std::to_string(v); }

// One bit a pixel, rounded up to whole bytes: 10 pixels take 2.
size_t rowBytesOf(int32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

// The test host's row-conversion services: rows held in memory, handed over
// in a buffer of exactly one row, with a log of how the filter called them.
struct SaveHost {
    const SaveImage *image = nullptr;
    std::unique_ptr<uint8_t[]> buffer;
    FltRowFormat format{};
    int prepares = 0;
    int releases = 0;
    int32_t gets = 0;
    // Unlike the callback log of the load checks, a later fault here may replace an earlier one.
    // Any text at all fails the check.
    std::string fault;
};

SaveHost &hostOf(BitmapRecord *bitmap) { return *static_cast<SaveHost *>(bitmap->hostData); }

int32_t prepareRows(BitmapRecord *bitmap, int32_t *rowState, int32_t one, int32_t *conversionSlot,
                    uint8_t **rowBuffer, int32_t one2, int32_t arg1, int32_t arg2, const FltRowFormat **rowFormat) {
    SaveHost &host = hostOf(bitmap);
    ++host.prepares;
    if (rowState == nullptr || conversionSlot == nullptr || rowBuffer == nullptr || rowFormat == nullptr) {
        host.fault = "prepareRows got a null pointer";
        return -2;
    }
    // The call still completes after this fault, so the filter has valid pointers to go on with.
    // getRow then ends the save.
    if (one != 1 || one2 != 1 || arg1 != kArg1 || arg2 != kArg2) host.fault = "prepareRows got other arguments";
    // Sized to the byte, with no slack, so that a memory checker can notice an access past the
    // row.
    host.buffer.reset(new uint8_t[rowBytesOf(host.image->width)]);
    // The rows in memory are not inverted here. The flag tells the filter to do it, and
    // expectedRow applies the same change for the comparison.
    host.format.invert = host.image->invert ? 1 : 0;
    *rowState = kRowState;
    *rowBuffer = host.buffer.get();
    *rowFormat = &host.format;
    return 1;
}

int32_t getRow(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer, int32_t rowIndex, int32_t rowCount,
               int32_t, int32_t arg1, int32_t arg2, const FltRowFormat *rowFormat) {
    SaveHost &host = hostOf(bitmap);
    const SaveImage &image = *host.image;
    // Rows must be asked for in file order from the top. With 5 rows stored bottom first, the
    // calls have to ask for 4, 3, 2, 1 and 0.
    const int32_t due = image.bottomFirst ? image.height - 1 - host.gets : host.gets;
    if (!host.fault.empty()) return kRowFailure;
    if (rowState != kRowState || rowBuffer != host.buffer.get() || rowFormat != &host.format || rowCount != 1 ||
        arg1 != kArg1 || arg2 != kArg2)
        host.fault = "getRow got other arguments than prepareRows handed out";
    else if (host.gets >= image.height || rowIndex != due)
        host.fault = "getRow asked for row " + str(rowIndex) + " as call " + str(host.gets);
    if (!host.fault.empty()) return kRowFailure;
    ++host.gets;
    // The failure is tied to the row index, not the call number: faultAt 1 in a bottom-first image
    // of 5 rows fails on the fourth call.
    if (image.fault == SaveFault::getRowFails && rowIndex == image.faultAt) return kRowFailure;
    const Bytes &row = image.rows[static_cast<size_t>(rowIndex)];
    // The buffer holds one row, so a stored row must not be longer than rowBytesOf the image
    // width. An empty row skips memcpy, whose source pointer could be null.
    if (!row.empty()) std::memcpy(rowBuffer, row.data(), row.size());
    return FLT_SUCCESS;
}

int32_t releaseRows(BitmapRecord *bitmap, int32_t *rowState, int32_t *, uint8_t **rowBuffer,
                    const FltRowFormat **rowFormat) {
    SaveHost &host = hostOf(bitmap);
    ++host.releases;
    if (rowState == nullptr || rowBuffer == nullptr || rowFormat == nullptr)
        host.fault = "releaseRows got a null pointer";
    else if (*rowBuffer != host.buffer.get() || *rowState != kRowState || *rowFormat != &host.format)
        host.fault = "releaseRows got other values than prepareRows stored";
    else
        *rowBuffer = nullptr;
    // Frees the buffer even after a fault, so the filter must not touch the row once it has
    // released it.
    host.buffer.reset();
    return FLT_SUCCESS;
}

// The file row r as it must come back.
Bytes expectedRow(const SaveImage &image, int32_t r) {
    // File rows run from the top, so in a bottom-first image of 5 rows file row 0 is memory row 4.
    // Inversion flips whole bytes, including the bits past the width: 0x0F becomes 0xF0.
    Bytes row = image.rows[static_cast<size_t>(image.bottomFirst ? image.height - 1 - r : r)];
    if (image.invert)
        for (uint8_t &b : row) b = static_cast<uint8_t>(~b);
    return row;
}

struct Collected {
    std::vector<Bytes> rows;
    size_t rowBytes = 0;
};

int32_t collectRow(FileInfoRecord *, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
    auto &c = *static_cast<Collected *>(bitmap->hostData);
    // The row is copied because the filter reuses its buffer for the next one. rowBytes must be
    // set before the load starts.
    c.rows.emplace_back(row, row + c.rowBytes);
    return FLT_SUCCESS;
}

// Loads the saved file back and compares every row.
std::string checkSavedFile(const FilterApi &filter, const SaveImage &image) {
    const Bytes file = scratchFile().contents();
    const size_t rowBytes = rowBytesOf(image.width);
    // No row grows to more than three bytes a byte (a literal of one byte).
    const size_t limit = 16 + static_cast<size_t>(image.height) * 3 * rowBytes;
    // For 10 pixels by 5 rows the limit is 16 + 5 * 3 * 2 = 46 bytes. The lower bound also guards
    // the reads of bytes 0 to 15 that follow.
    if (file.size() < 16 || file.size() > limit)
        return "the saved file holds " + str(static_cast<int64_t>(file.size())) + " bytes";
    // Four big-endian words: version 1, a header of 8 words, 1 plane and pattern length 1. Bytes 8
    // to 11 are not compared.
    const uint8_t head[12] = {0, 1, 0, 8, 0, 1, 0, 1};
    if (std::memcmp(file.data(), head, 8) != 0 || (file[12] << 8 | file[13]) != image.width ||
        (file[14] << 8 | file[15]) != image.height)
        return "the saved header is wrong";

    const int32_t handle = tavOpen(scratchFile().path(), TAV_O_BINARY, TAV_S_IREAD);
    FileInfoRecord info{};
    ProbeRecord probe{0, handle, &info};
    // The load below uses the fileInfo filled in here, so the probe has to succeed first.
    const int32_t probed = filter.info(&probe);
    tavClose(handle);
    if (probed != FLT_SUCCESS || info.width != image.width || info.height != image.height || info.bitsPerPixel != 1)
        return "fltInfo on the saved file gave " + str(probed);

    Collected got;
    got.rowBytes = rowBytes;
    BitmapRecord bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 1;
    bitmap.hostData = &got;
    LoadRecord load{scratchFile().path(), &bitmap, collectRow, 0, image.readBufferSize, &info};
    const int32_t loaded = filter.load(&load);
    if (loaded != FLT_SUCCESS) return "loading the saved file gave " + str(loaded);
    if (got.rows.size() != static_cast<size_t>(image.height))
        return "the saved file gave " + str(static_cast<int64_t>(got.rows.size())) + " rows";
    for (int32_t r = 0; r < image.height; ++r)
        if (got.rows[static_cast<size_t>(r)] != expectedRow(image, r)) return "row " + str(r) + " came back changed";

    // And the saved file passes every load check.
    LoadSettings settings;
    // The other settings keep their defaults, and the buffer size is the one the load above used.
    settings.readBufferSize = image.readBufferSize;
    return checkLoad(filter, file.data(), file.size(), settings);
}

int32_t expectedResult(const SaveImage &image, int64_t writes) {
    switch (image.fault) {
    case SaveFault::openFails: return FLT_CREATE_FAILED;
    case SaveFault::allocFails: return FLT_NO_MEMORY;
    // The injected failure strikes on write number faultAt, so it counts only if the save got that
    // far. With faultAt 3 and 2 writes made, nothing failed and success is due.
    case SaveFault::writeFails: return writes >= image.faultAt ? FLT_WRITE_INCOMPLETE : FLT_SUCCESS;
    // A faultAt at or past the height names a row that is never asked for, so the save must
    // succeed.
    case SaveFault::getRowFails: return image.faultAt < image.height ? kRowFailure : FLT_SUCCESS;
    default: return FLT_SUCCESS;
    }
}

} // namespace

std::string checkRoundtrip(const FilterApi &filter, const SaveImage &image) {
    SaveHost host;
    host.image = &image;
    BitmapRecord bitmap{};
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.bitsPerPixel = 1;
    bitmap.viewPerspective = image.bottomFirst ? BOTTOM_FIRST : TOP_FIRST;
    bitmap.xResolution = 300;
    bitmap.hostData = &host;
    SaveRecord save = gemimg_fixtures::saveRecord(scratchFile().path(), bitmap, 1, {prepareRows, getRow, releaseRows});
    save.conversionArg1 = kArg1;
    save.conversionArg2 = kArg2;

    // Starting from an empty file keeps the bytes of an earlier check from passing as the output
    // of this save.
    if (!scratchFile().assign(nullptr, 0)) return "cannot empty the scratch file";
    // Clears the counters before a failure is armed. The other order could wipe out the failure
    // just set.
    tavResetControls();
    if (image.fault == SaveFault::openFails) tavFailNth(TAV_OP_OPEN, 1);
    if (image.fault == SaveFault::allocFails) tavFailNth(TAV_OP_ALLOC, 1);
    if (image.fault == SaveFault::writeFails) tavFailNth(TAV_OP_WRITE, image.faultAt);
    const int32_t result = filter.save(&save);
    // The count has to be taken before the reset below. That reset also keeps an injected failure
    // that never struck from hitting the loads in checkSavedFile.
    const int64_t writes = tavCallCount(TAV_OP_WRITE);
    tavResetControls();

    if (!host.fault.empty()) return host.fault;
    // Holds for failed saves too: even when the open or the allocation fails, the rows must be
    // prepared once and released once.
    if (host.prepares != 1 || host.releases != 1)
        return "prepareRows called " + str(host.prepares) + " times, releaseRows " + str(host.releases);
    if (tavLiveAllocations() != 0) return "the save left " + str(tavLiveAllocations()) + " blocks allocated";
    if (tavLiveHandles() != 0) return "the save left " + str(tavLiveHandles()) + " handles open";
    const int32_t want = expectedResult(image, writes);
    if (result != want) return "the save gave " + str(result) + ", expected " + str(want);
    // The save failed with the code it should, so there is no complete file to compare.
    if (result != FLT_SUCCESS) return {};
    if (host.gets != image.height) return "getRow called " + str(host.gets) + " times";
    return checkSavedFile(filter, image);
}

std::string checkRoundtripInput(const FilterApi &filter, const uint8_t *data, size_t size) {
    return checkRoundtrip(filter, parseSaveInput(data, size));
}

} // namespace gemimg_checks
