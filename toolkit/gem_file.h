// GEM images through the filter module: probe, load into a bitmap, save a
// bitmap as a one-plane file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gemimg/gemimg.h"
#include "toolkit/bitmap.h"
#include "toolkit/filter_module.h"
#include "toolkit/mono.h"
#include "toolkit/status.h"

namespace toolkit {

inline constexpr int32_t kReadBufferSize = 64 * 1024;
inline constexpr int32_t kDefaultDpi = 150;

// fltInfo on the file, opened and closed through the kernel.
Status probeGem(const FilterModule &filter, const std::string &path, FileInfoRecord &info);

// What the header of a GEM file says, as the codec library reads it.
struct GemHeader {
    bool readable = false; // an image of a kind gemimg reads
    bool gem = false;      // the words of a GEM header, readable or not
    const char *kind = ""; // "plain", "plain (grey)", "XIMG", "HyperPaint", "STTT", "TIMG" or "Ventura"
    uint32_t planes = 0;
};

// Reads the header at the start of the file; nothing when the file cannot be
// opened.
std::optional<GemHeader> readGemHeader(const std::string &path);

struct LoadOptions {
    // Depth of the bitmap: 0 for the file's own depth (1, 4, 8 or 24); an
    // indexed depth must hold the file's indexes; 16, 24 and 32 take colours.
    int32_t bitsPerPixel = 0;
    int32_t viewPerspective = TOP_FIRST;
    int32_t readBufferSize = kReadBufferSize;
};

// Probes and loads the file into bitmap, which gets the file's palette and
// resolution. On failure the bitmap is left empty.
Status loadGem(const FilterModule &filter, const std::string &path, Bitmap &bitmap,
               const LoadOptions &options = {});

// Receives each row of a streamed load, top first, at the file's depth
// (info.bitsPerPixel); returning false stops the load.
using RowSink = bool (*)(void *context, const uint8_t *row, int32_t rowIndex);

// Loads the file that `info` describes (as probeGem filled it) row by row into
// sink, without holding the image: for conversions that write rows as they
// come.
Status streamGem(const FilterModule &filter, const std::string &path, const FileInfoRecord &info, RowSink sink,
                 void *context, const LoadOptions &options = {});

// Writes the bitmap as a one-plane GEM file through fltSave, the rows
// converted by the toolkit's row services with these options. The file is
// created at path (fltSave creates it by name); `displayName` is the name
// messages use (the path when empty).
Status saveGem(const FilterModule &filter, const std::string &path, Bitmap &bitmap,
               const MonoOptions &options = {}, const std::string &displayName = {});

// Fills row with the next row of a streamed save, top row first, 1 bit per
// pixel with a set bit for ink; false when there is no row to give.
using RowSource = bool (*)(void *context, uint8_t *row, int32_t rowIndex);

// Writes a one-plane GEM file of width x height pixels at dpi whose rows come
// from source one after another, without a bitmap: for conversions that read
// rows as they go. A source that runs dry ends the save with
// FLT_FILE_TRUNCATED. `displayName` as for saveGem.
Status saveGemRows(const FilterModule &filter, const std::string &path, int32_t width, int32_t height, int32_t dpi,
                   RowSource source, void *context, const std::string &displayName = {});

// The row-conversion services the toolkit hands to fltSave. They find their
// state through bitmap->hostData, which must point at a SaveRows. At 1 bit
// per pixel the threshold in percent travels in conversionArg1 and the
// MonoMethod in conversionArg2. At 4 and 8 bits they deliver the indexes of
// an indexed bitmap of that depth or less, as they are; any other request
// is refused with FLT_BITS_UNSUPPORTED.
struct SaveRows;
int32_t prepareRows(BitmapRecord *bitmap, int32_t *rowState, int32_t one, int32_t *conversionSlot,
                    uint8_t **rowBuffer, int32_t one2, int32_t arg1, int32_t arg2, const FltRowFormat **rowFormat);
int32_t getRow(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer, int32_t rowIndex, int32_t rowCount,
               int32_t conversionSlot, int32_t arg1, int32_t arg2, const FltRowFormat *rowFormat);
int32_t releaseRows(BitmapRecord *bitmap, int32_t *rowState, int32_t *conversionSlot, uint8_t **rowBuffer,
                    const FltRowFormat **rowFormat);

// What bitmap->hostData points at during a save: the bitmap and the
// services' working state. Counts let tests see how the filter called them.
struct SaveRows {
    explicit SaveRows(const Bitmap &b) : bitmap(b) {}
    const Bitmap &bitmap;
    std::optional<MonoRows> rows;
    int32_t indexBits = 0; // rows of indexes at 4 or 8 bits, 0 for 1-bit rows
    std::vector<uint8_t> buffer;
    FltRowFormat format{};
    int prepares = 0;
    int releases = 0;
};

} // namespace toolkit
