/*
 * Loads one image from a file and hands its rows to the caller's callback in order. loadFile
 * checks the request, opens the file, gives the bitmap a default palette and allocates the
 * buffers. readHeader then takes the header from the byte source and leaves it at the first scan
 * line, where deliverRows starts decoding. Both share that one source, so the header has to be
 * read first. Once the file is open, each way out closes the handle.
 */
#include "img/reader/load.h"

#include <algorithm>
#include <cstring>

#include "host/kernel.h"
#include "img/format.h"
#include "img/reader/byte_source.h"
#include "img/reader/decoder.h"
#include "img/reader/planes.h"

namespace gemimg {
namespace {

constexpr int32_t kMaxDimension = 65535;

bool isLoadableDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

struct Header {
    uint32_t patternLength = 0;
    int32_t paletteCount = 0; // entries read from an XIMG header, 0 for none
};

// Reads the header through the source and leaves it at the first scan line.
// An XIMG palette for this plane count goes into palette.
int32_t readHeader(ByteSource &in, uint32_t planes, PaletteEntry *palette, Header &out) {
    uint8_t h[kXimgPaletteAt];
    if (!takeBytes(in, h, kPlainHeaderBytes)) return FLT_FILE_TRUNCATED;
    // The header states its length in 16-bit words, so a value of 8 means 16 bytes. The check
    // below keeps headerBytes - consumed at the end from wrapping around for a plain header.
    const size_t headerBytes = 2 * size_t{readBe16(h + kHeaderWordsAt)};
    if (headerBytes < kPlainHeaderBytes) return FLT_WRONG_FORMAT;
    out.patternLength = readBe16(h + kPatternLengthAt);
    size_t consumed = kPlainHeaderBytes;

    if (headerBytes == 2 * size_t{ximgHeaderWords(planes)}) {
        if (!takeBytes(in, h + consumed, kXimgPaletteAt - consumed)) return FLT_FILE_TRUNCATED;
        consumed = kXimgPaletteAt;
        // Without the signature or with another model, the bytes just read still count as
        // consumed, the remainder is skipped and the palette stays as it was.
        if (std::memcmp(h + kXimgSignatureAt, kXimgSignature, 4) == 0 && readBe16(h + kXimgModelAt) == 0) {
            const int32_t count = 1 << planes;
            // Entries take 6 bytes each and are read at most 16 at a time: 4 planes need one pass
            // of 96 bytes, 8 planes need 16 passes.
            uint8_t words[6 * 16];
            for (int32_t i = 0; i < count; i += 16) {
                const int32_t n = std::min(16, count - i);
                if (!takeBytes(in, words, 6 * static_cast<size_t>(n))) return FLT_FILE_TRUNCATED;
                paletteFromXimg(words, n, palette + i);
            }
            consumed += 6 * static_cast<size_t>(count);
            out.paletteCount = count;
        }
    }
    return skipBytes(in, headerBytes - consumed) ? FLT_SUCCESS : FLT_FILE_TRUNCATED;
}

// Owned by loadFile. block receives the file's bytes and row is what the callback sees; planes
// holds the decoded planes or, for a single plane, a spare copy of a repeated line.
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

// Decodes every row and hands it to the callback. The row buffer is rebuilt
// for each copy of a repeated line, whatever the callback did to it.
int32_t deliverRows(const LoadRecord &load, ByteSource &in, uint32_t planes, uint32_t patternLength,
                    const Buffers &buf) {
    FileInfoRecord *info = load.fileInfo;
    const int32_t height = info->height;
    const auto width = static_cast<uint32_t>(info->width);
    const size_t lineBytes = lineBytesFor(planes, width);
    // A single plane needs no merging, so it is decoded straight into the row buffer.
    uint8_t *target = planes == 1 ? buf.row : buf.planes;

    for (int32_t r = 0; r < height;) {
        const LineDecode line = decodeLine(in, patternLength, target, lineBytes);
        if (line.code != FLT_SUCCESS) return line.code;
        // A repeat is cut at the bottom of the image: at row 98 of 100, a line standing for 5 rows
        // is delivered twice. The inner loop advances r.
        const int32_t copies = static_cast<int32_t>(std::min<int64_t>(line.copies, height - r));
        if (planes == 1 && copies > 1) std::memcpy(buf.planes, buf.row, lineBytes);
        for (int32_t i = 0; i < copies; ++i, ++r) {
            if (planes != 1) mergePlanes(planes, buf.planes, width, buf.row);
            else if (i > 0) std::memcpy(buf.row, buf.planes, lineBytes);
            const int32_t result =
                load.rowCallback(info, load.bitmap, buf.row, rowFlags(r, height), r, 1, load.userData);
            // Any other result from the callback stops the load and becomes its result.
            if (result != FLT_SUCCESS) return result;
        }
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

    int32_t handle = tavOpen(load->fileName, host::kLoadFlags, host::kLoadMode);
    if (handle < 0) return FLT_OPEN_FAILED;
    tavSeek(handle, 0, TAV_SEEK_SET);

    if (!isSupportedPlaneCount(info.bitsPerPixel) || info.width < 0 || info.width > kMaxDimension ||
        info.height > kMaxDimension) {
        tavClose(handle);
        return FLT_WRONG_FORMAT;
    }
    const auto planes = static_cast<uint32_t>(info.bitsPerPixel);

    PaletteEntry palette[256];
    bitmap.colorCount = buildPalette(planes, palette);
    tavSetPalette(&bitmap, palette, bitmap.colorCount);
    bitmap.viewPerspective = TOP_FIRST;
    bitmap.order = orderOnEntry == 0 || orderOnEntry == 1 ? orderOnEntry : 1;

    // Four bytes for each pixel of the wider of image and bitmap, plus 16: an image 640 wide with
    // a bitmap 800 wide gets 3216 bytes. The size must fit the int32_t passed to tavAlloc.
    const int64_t widest = std::max<int64_t>(info.width, bitmap.width);
    const int64_t lineBuffer = 4 * widest + 16;
    Buffers buf;
    if (lineBuffer <= INT32_MAX) {
        buf.block = static_cast<uint8_t *>(tavAlloc(load->readBufferSize));
        // Each allocation is tried only if the one before it succeeded, so a null row is enough to
        // tell that any of them failed.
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

    ByteSource in = makeByteSource(buf.block, load->readBufferSize, host::refillFromHandle, &handle);
    // The result can be ignored: if nothing arrives, the source is marked ended and readHeader
    // reports FLT_FILE_TRUNCATED.
    refillSource(in);
    Header header;
    int32_t result = readHeader(in, planes, palette, header);
    if (result == FLT_SUCCESS && header.paletteCount > 0) tavSetPalette(&bitmap, palette, header.paletteCount);
    if (result == FLT_SUCCESS) result = deliverRows(*load, in, planes, header.patternLength, buf);

    releaseBuffers(buf);
    tavClose(handle);
    return result;
}

} // namespace gemimg
