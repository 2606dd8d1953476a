#include "filter/load.h"

#include <algorithm>
#include <cstring>

#include "filter/kernel.h"
#include "img/format.h"
#include "img/header.h"
#include "img/reader/byte_source.h"
#include "img/reader/lines.h"
#include "img/reader/planes.h"

namespace gemimg::filter {
namespace {

bool isLoadableDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

int32_t resultOf(ReadStatus status) {
    switch (status) {
    case ReadStatus::ok: return FLT_SUCCESS;
    case ReadStatus::overrun: return FLT_ROW_OVERRUN;
    case ReadStatus::ended:
    case ReadStatus::failed: break;
    }
    return FLT_FILE_TRUNCATED;
}

// The host's palette entries: blue, green, red, 0.
int32_t toEntries(const Palette &palette, PaletteEntry *entries) {
    for (uint32_t i = 0; i < palette.size; ++i) {
        const Rgb c = palette.entries[i];
        entries[i] = PaletteEntry{c.b, c.g, c.r, 0};
    }
    return static_cast<int32_t>(palette.size);
}

struct Buffers {
    uint8_t *block = nullptr;
    uint8_t *planes = nullptr;
    uint8_t *row = nullptr;
};

void releaseBuffers(Buffers &b) {
    tavFree(b.block);
    tavFree(b.row);
    tavFree(b.planes);
}

// Decodes every row and hands it to the callback. The row is rebuilt from
// the line for each row, whatever the callback did to it.
int32_t deliverRows(const LoadRecord &load, ByteSource &in, uint32_t planes, uint32_t patternLength,
                    const Buffers &buf) {
    FileInfoRecord *info = load.fileInfo;
    const int32_t height = info->height;
    const auto width = static_cast<uint32_t>(info->width);
    const size_t lineBytes = lineBytesFor(planes, width);
    LineReader lines = makeLineReader(in, patternLength, buf.planes, lineBytes);
    for (int32_t r = 0; r < height; ++r) {
        const ReadStatus status = nextLine(lines);
        if (status != ReadStatus::ok) return resultOf(status);
        if (planes == 1) std::memcpy(buf.row, buf.planes, lineBytes);
        else mergePlanes(planes, buf.planes, width, buf.row);
        const int32_t result = load.rowCallback(info, load.bitmap, buf.row, rowFlags(r, height), r, 1, load.userData);
        if (result != FLT_SUCCESS) return result;
    }
    return FLT_SUCCESS;
}

} // namespace

int32_t loadFile(LoadRecord *load) {
    if (load == nullptr || load->bitmap == nullptr || load->fileInfo == nullptr ||
        load->fileName == nullptr || load->rowCallback == nullptr)
        return FLT_INVALID_REQUEST;
    BitmapRecord &bitmap = *load->bitmap;
    const FileInfoRecord &info = *load->fileInfo;
    if (!isLoadableDepth(bitmap.bitsPerPixel)) return FLT_BITS_UNSUPPORTED;
    if (info.formatId != IMG_FORMAT_ID) return FLT_WRONG_FORMAT;
    if (load->readBufferSize < 1) return FLT_INVALID_REQUEST;
    const int32_t orderOnEntry = bitmap.order;

    int32_t handle = tavOpen(load->fileName, kernel::kLoadFlags, kernel::kLoadMode);
    if (handle < 0) return FLT_OPEN_FAILED;
    tavSeek(handle, 0, TAV_SEEK_SET);

    if (!isSupportedPlaneCount(info.bitsPerPixel) || info.width < 0 || info.width > int32_t{kMaxDimension} ||
        info.height > int32_t{kMaxDimension}) {
        tavClose(handle);
        return FLT_WRONG_FORMAT;
    }
    const auto planes = static_cast<uint32_t>(info.bitsPerPixel);

    Palette palette;
    buildPalette(planes, palette);
    PaletteEntry entries[256];
    bitmap.colorCount = toEntries(palette, entries);
    tavSetPalette(&bitmap, entries, bitmap.colorCount);
    bitmap.viewPerspective = TOP_FIRST;
    bitmap.order = orderOnEntry == 0 || orderOnEntry == 1 ? orderOnEntry : 1;

    const int64_t widest = std::max<int64_t>(info.width, bitmap.width);
    const int64_t lineBuffer = 4 * widest + 16;
    Buffers buf;
    if (lineBuffer <= INT32_MAX) {
        buf.block = static_cast<uint8_t *>(tavAlloc(load->readBufferSize));
        if (buf.block) buf.planes = static_cast<uint8_t *>(tavAlloc(static_cast<int32_t>(lineBuffer)));
        if (buf.planes) buf.row = static_cast<uint8_t *>(tavAlloc(static_cast<int32_t>(lineBuffer)));
    }
    if (buf.row == nullptr) {
        releaseBuffers(buf);
        tavClose(handle);
        return FLT_NO_MEMORY;
    }
    // Rows past the image width stay zero for the callback.
    std::memset(buf.row, 0, static_cast<size_t>(lineBuffer));

    kernel::BlockInput file{handle, buf.block, load->readBufferSize};
    ByteSource in = makeByteSource(kernel::refillBlock, &file);
    HeaderPrefix header;
    int32_t result = resultOf(takeHeader(in, header));
    if (result == FLT_SUCCESS && header.headerBytes < kPlainHeaderBytes) result = FLT_WRONG_FORMAT;
    if (result == FLT_SUCCESS) {
        // The palette an XIMG header carries replaces the fixed one.
        if (ximgPalette(header.bytes, header.size, planes, palette))
            tavSetPalette(&bitmap, entries, toEntries(palette, entries));
        result = deliverRows(*load, in, planes, readBe16(header.bytes + kPatternLengthAt), buf);
    }

    releaseBuffers(buf);
    tavClose(handle);
    return result;
}

} // namespace gemimg::filter
