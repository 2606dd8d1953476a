#include "filter/load.h"

#include <algorithm>
#include <cstring>

#include "filter/kernel.h"
#include "img/format.h"
#include "img/header.h"
#include "img/reader/byte_source.h"
#include "img/reader/lines.h"
#include "img/reader/planes.h"
#include "img/reader/truecolour.h"

namespace gemimg::filter {
namespace {

bool isLoadableDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Depths of the rows a load delivers: palette indexes, or true colour.
bool isDeliveredDepth(int32_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == int32_t{kTrueColourBits}; }

int32_t resultOf(ReadStatus status) { return status == ReadStatus::ok ? FLT_SUCCESS : FLT_FILE_TRUNCATED; }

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
    uint8_t *held = nullptr; // the first lines, while a 24-plane line length is decided
};

void releaseBuffers(Buffers &b) {
    tavFree(b.block);
    tavFree(b.row);
    tavFree(b.planes);
    tavFree(b.held);
}

// Decodes every row of the file of this header, at the record's width, and
// hands it to the callback. The row is rebuilt from the line for each row,
// whatever the callback did to it.
int32_t deliverRows(const LoadRecord &load, ByteSource &in, const Header &header, const LineShape &shape,
                    const Buffers &buf) {
    FileInfoRecord *info = load.fileInfo;
    const int32_t height = info->height;
    const auto width = static_cast<uint32_t>(info->width);
    const Pixels pixels = pixelsOf(header);
    const uint32_t planes = header.planes;
    const size_t lineBytes = shape.lineBytes();
    LineReader lines = makeLineReader(in, shape, buf.planes, buf.held, static_cast<uint32_t>(std::max(height, 0)));
    for (int32_t r = 0; r < height; ++r) {
        const ReadStatus status = nextLine(lines);
        if (status != ReadStatus::ok) return resultOf(status);
        if (pixels != Pixels::indexed) trueColourRow(pixels, buf.planes, width, ColourOrder::bgr, buf.row);
        else if (planes == 1) std::memcpy(buf.row, buf.planes, lineBytes);
        else mergePlanes(planes, buf.planes, width, buf.row);
        const int32_t result = load.rowCallback(info, load.bitmap, buf.row, rowFlags(r, height), r, 1, load.userData);
        if (result != FLT_SUCCESS) return result;
    }
    return FLT_SUCCESS;
}

// Reads the header through the block and checks that it is an image of the
// depth the record describes. The palette goes to the bitmap.
int32_t takeImageHeader(const LoadRecord &load, ByteSource &in, Header &header) {
    HeaderPrefix prefix;
    const ReadStatus status = takeHeader(in, prefix);
    if (status != ReadStatus::ok) return resultOf(status);
    if (classifyHeader(prefix.bytes, prefix.size, header) != Verdict::image ||
        int64_t{header.bitsPerPixel} != load.fileInfo->bitsPerPixel)
        return FLT_WRONG_FORMAT;
    Palette palette;
    headerPalette(header, prefix.bytes, prefix.size, PlainEightPlanes::mirroredGrey, palette);
    PaletteEntry entries[256];
    BitmapRecord &bitmap = *load.bitmap;
    bitmap.colorCount = toEntries(palette, entries);
    tavSetPalette(&bitmap, entries, bitmap.colorCount);
    // The record's width is the one rows are decoded at.
    header.width = static_cast<uint16_t>(load.fileInfo->width);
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

    if (!isDeliveredDepth(info.bitsPerPixel) || info.width < 0 || info.width > int32_t{kMaxDimension} ||
        info.height > int32_t{kMaxDimension}) {
        tavClose(handle);
        return FLT_WRONG_FORMAT;
    }
    bitmap.viewPerspective = TOP_FIRST;
    bitmap.order = orderOnEntry == 0 || orderOnEntry == 1 ? orderOnEntry : 1;

    // The block first: the header, read through it, says how long a line is.
    Buffers buf;
    buf.block = static_cast<uint8_t *>(tavAlloc(load->readBufferSize));
    if (buf.block == nullptr) {
        tavClose(handle);
        return FLT_NO_MEMORY;
    }
    kernel::BlockInput file{handle, buf.block, load->readBufferSize};
    ByteSource in = makeByteSource(kernel::refillBlock, &file);
    Header header;
    int32_t result = takeImageHeader(*load, in, header);
    if (result == FLT_SUCCESS) {
        const LineShape shape = lineShapeOf(header);
        const int64_t widest = std::max<int64_t>(info.width, bitmap.width);
        const int64_t rowBuffer = 4 * widest + 16;
        const int64_t lineBuffer = std::max<int64_t>(rowBuffer, static_cast<int64_t>(shape.lineBytes()));
        if (lineBuffer <= INT32_MAX) {
            buf.planes = static_cast<uint8_t *>(tavAlloc(static_cast<int32_t>(lineBuffer)));
            if (buf.planes) buf.row = static_cast<uint8_t *>(tavAlloc(static_cast<int32_t>(rowBuffer)));
        }
        const size_t held = heldBytesFor(shape, static_cast<uint32_t>(std::max(info.height, 0)));
        if (buf.row != nullptr && held != 0) buf.held = static_cast<uint8_t *>(tavAlloc(static_cast<int32_t>(held)));
        if (buf.row == nullptr || (held != 0 && buf.held == nullptr)) {
            result = FLT_NO_MEMORY;
        } else {
            // Rows past the image width stay zero for the callback; a line
            // may keep bytes of the line above, which for the first is zero.
            std::memset(buf.row, 0, static_cast<size_t>(rowBuffer));
            std::memset(buf.planes, 0, static_cast<size_t>(lineBuffer));
            result = deliverRows(*load, in, header, shape, buf);
        }
    }

    releaseBuffers(buf);
    tavClose(handle);
    return result;
}

} // namespace gemimg::filter
