/*
 * Saves a host bitmap of depth 1, 4 or 8 as a GEM image file, pulling its rows from the host one
 * at a time. saveFile checks the request, has the host prepare its rows, passes control to
 * writeImage and then has the host release them. writeImage owns the file handle and the output
 * buffer and picks the one-plane or the many-plane path. Both paths put their bytes into the same
 * sink, which drains to the handle, and a last flush decides whether the save counts as complete.
 */
#include "filter/save.h"

#include "filter/kernel.h"
#include "img/format.h"
#include "img/writer/byte_sink.h"
#include "img/writer/one_plane_coder.h"
#include "img/writer/image_writer.h"

namespace gemimg::filter {
namespace {

// The depth doubles as the number of planes written, so 4 and 8 go on to colourFormat as its plane
// count.
bool isSaveDepth(int32_t bits) { return bits == 1 || bits == 4 || bits == 8; }

// Eight big-endian fields of two bytes each make up this header, and its length field counts them
// in words: 8 words are 16 bytes.
void putHeader(ByteSink &sink, const BitmapRecord &bitmap) {
    uint8_t h[kPlainHeaderBytes];
    // xResolution alone gives both pixel sizes, so pixels are described as square.
    const auto microns = static_cast<uint32_t>(dpiToMicrons(bitmap.xResolution));
    writeBe16(h + kVersionAt, 1);
    writeBe16(h + kHeaderWordsAt, 8);
    writeBe16(h + kPlanesAt, 1);
    writeBe16(h + kPatternLengthAt, 1);
    writeBe16(h + kPixelWidthAt, microns);
    writeBe16(h + kPixelHeightAt, microns);
    writeBe16(h + kImageWidthAt, static_cast<uint32_t>(bitmap.width));
    writeBe16(h + kImageHeightAt, static_cast<uint32_t>(bitmap.height));
    putBytes(sink, h, sizeof h);
}

// The XIMG file of a 4- or 8-bit bitmap: its palette (the colorCount
// entries it carries, the rest black), pixel size as for one plane.
ImageFormat colourFormat(const BitmapRecord &bitmap, uint32_t planes) {
    ImageFormat f;
    f.width = static_cast<uint32_t>(bitmap.width);
    f.height = static_cast<uint32_t>(bitmap.height);
    f.planes = planes;
    f.ximg = true;
    const int32_t entries = int32_t{1} << planes;
    // Clamped to what the planes can index: with 4 planes a colorCount of 20 becomes 16, and -1
    // becomes 0 before the cast to unsigned.
    const int32_t count = bitmap.colorCount < 0 ? 0 : bitmap.colorCount > entries ? entries : bitmap.colorCount;
    f.palette.size = static_cast<uint32_t>(count);
    for (int32_t i = 0; i < count; ++i) {
        const PaletteEntry &e = bitmap.palette[i];
        f.palette.entries[i] = Rgb{e.red, e.green, e.blue};
    }
    const auto microns = static_cast<uint32_t>(dpiToMicrons(bitmap.xResolution));
    f.pixelWidth = microns;
    f.pixelHeight = microns;
    f.patternLength = 1;
    return f;
}

int32_t getRowAt(SaveRecord &save, int32_t rowState, uint8_t *rowBuffer, const FltRowFormat *rowFormat, int32_t i) {
    BitmapRecord &bitmap = *save.bitmap;
    // The file runs from the top row down, so a bitmap stored bottom first is asked from its other
    // end: with height 10, file row 0 is the host's row 9.
    const int32_t index = bitmap.viewPerspective == BOTTOM_FIRST ? bitmap.height - 1 - i : i;
    return save.getRow(&bitmap, rowState, rowBuffer, index, 1, save.conversionSlot, save.conversionArg1,
                       save.conversionArg2, rowFormat);
}

// One plane: the header and each row as the line encoder codes it.
int32_t writeOnePlane(SaveRecord &save, int32_t rowState, uint8_t *rowBuffer, const FltRowFormat *rowFormat,
                      ByteSink &sink) {
    const bool invert = rowFormat != nullptr && rowFormat->invert != 0;
    const BitmapRecord &bitmap = *save.bitmap;
    putHeader(sink, bitmap);
    const size_t rowBytes = planeBytes(static_cast<uint32_t>(bitmap.width));
    int32_t result = FLT_SUCCESS;
    // A failed sink ends the loop but leaves result at FLT_SUCCESS; writeImage then takes the
    // outcome from flushSink. A row the host cannot deliver ends it with the host's own code.
    for (int32_t i = 0; i < bitmap.height && !sink.failed; ++i) {
        result = getRowAt(save, rowState, rowBuffer, rowFormat, i);
        if (result != FLT_SUCCESS) break;
        encodeRow(rowBuffer, rowBytes, invert, sink);
    }
    return result;
}

// 4 or 8 planes: the XIMG header and the rows split into planes, each plane
// in its shortest records, equal rows behind line repeats. An inverting row
// format complements each index before it is split.
int32_t writePlanes(SaveRecord &save, int32_t rowState, uint8_t *rowBuffer, const FltRowFormat *rowFormat,
                    ByteSink &sink) {
    const bool invert = rowFormat != nullptr && rowFormat->invert != 0;
    const BitmapRecord &bitmap = *save.bitmap;
    const ImageFormat f = colourFormat(bitmap, static_cast<uint32_t>(save.bitsPerPixel));
    const size_t rowBytes = packedRowBytes(f.planes, f.width);
    const size_t workBytes = lineWriterWorkBytes(f);
    // One allocation serves two uses: the line writer's work area, then one packed row for the
    // complemented copy. tavAlloc is given a signed 32-bit size, hence the check before the cast.
    const size_t blockBytes = workBytes + rowBytes;
    if (blockBytes > static_cast<size_t>(INT32_MAX)) return FLT_NO_MEMORY;
    void *block = tavAlloc(static_cast<int32_t>(blockBytes));
    if (block == nullptr) return FLT_NO_MEMORY;
    uint8_t *flipped = static_cast<uint8_t *>(block) + workBytes;

    uint8_t header[kHeaderPrefixBytes];
    writeHeader(f, header);
    putBytes(sink, header, headerBytesFor(f));
    LineWriter w = makeLineWriter(f, true, block);
    int32_t result = FLT_SUCCESS;
    for (int32_t i = 0; i < bitmap.height && !sink.failed; ++i) {
        result = getRowAt(save, rowState, rowBuffer, rowFormat, i);
        if (result != FLT_SUCCESS) break;
        const uint8_t *row = rowBuffer;
        if (invert) {
            // The complement goes into a copy, which leaves the host's buffer as the host filled
            // it. At 4 bits the byte 0x3A, indexes 3 and 10, becomes 0xC5, indexes 12 and 5.
            for (size_t k = 0; k < rowBytes; ++k) flipped[k] = static_cast<uint8_t>(~rowBuffer[k]);
            row = flipped;
        }
        // The row is converted straight into the line the writer offers, so lineToFill must come
        // before the pushLine that hands the line over.
        rowToLine(row, f, lineToFill(w));
        pushLine(w, sink);
    }
    // Equal rows share one repeat, so the last run can be closed only when no more rows follow.
    // After a failed row the file is given up and nothing more is coded.
    if (result == FLT_SUCCESS) finishLines(w, sink);
    tavFree(block);
    return result;
}

// Everything after prepareRows succeeded: the file, the buffer, the rows.
int32_t writeImage(SaveRecord &save, int32_t rowState, uint8_t *rowBuffer, const FltRowFormat *rowFormat) {
    // Opening truncates the file. It happens only after prepareRows succeeded, so a refused
    // preparation leaves an existing file as it was.
    int32_t handle = tavOpen(save.fileName, kernel::kSaveFlags, kernel::kSaveMode);
    if (handle < 0) return FLT_CREATE_FAILED;
    auto *out = static_cast<uint8_t *>(tavAlloc(kOutputBufferSize));
    if (out == nullptr) {
        tavClose(handle);
        return FLT_NO_MEMORY;
    }

    // flushToHandle reads the handle through this pointer, so the variable has to live as long as
    // the sink is in use.
    ByteSink sink = makeByteSink(out, kOutputBufferSize, kernel::flushToHandle, &handle);
    int32_t result = save.bitsPerPixel == 1 ? writeOnePlane(save, rowState, rowBuffer, rowFormat, sink)
                                            : writePlanes(save, rowState, rowBuffer, rowFormat, sink);
    // An earlier error is kept and skips the flush; only a save that went well so far can turn
    // into FLT_WRITE_INCOMPLETE.
    if (result == FLT_SUCCESS && !flushSink(sink)) result = FLT_WRITE_INCOMPLETE;

    tavFree(out);
    tavClose(handle);
    return result;
}

} // namespace

int32_t saveFile(SaveRecord *save) {
    if (save == nullptr) return FLT_INVALID_REQUEST;
    // Depth is judged before the other members, so an unsupported depth is reported even when
    // pointers are missing too.
    if (!isSaveDepth(save->bitsPerPixel)) return FLT_BITS_UNSUPPORTED;
    if (save->bitmap == nullptr || save->fileName == nullptr || save->prepareRows == nullptr ||
        save->getRow == nullptr || save->releaseRows == nullptr)
        return FLT_INVALID_REQUEST;
    const BitmapRecord &bitmap = *save->bitmap;
    // Zero sizes pass. Refusing negative ones here is what lets the writers cast width and height
    // to unsigned.
    if (bitmap.width < 0 || bitmap.width > int32_t{kMaxDimension} || bitmap.height < 0 || bitmap.height > int32_t{kMaxDimension})
        return FLT_SIZE_UNSUPPORTED;

    int32_t rowState = 0;
    uint8_t *rowBuffer = nullptr;
    const FltRowFormat *rowFormat = nullptr;
    const int32_t prepared = save->prepareRows(save->bitmap, &rowState, save->bitsPerPixel, &save->conversionSlot,
                                               &rowBuffer, 1, save->conversionArg1, save->conversionArg2, &rowFormat);
    int32_t result = prepared;
    if (prepared >= 1) {
        // A missing row buffer is an error only when the image has pixels to fetch.
        result = rowBuffer == nullptr && bitmap.height > 0 && bitmap.width > 0
                     ? FLT_INVALID_REQUEST
                     : writeImage(*save, rowState, rowBuffer, rowFormat);
    }
    // Runs after a failed prepareRows as well, so the host must cope with the initial values:
    // state 0 and null pointers. The returns above come before any preparation and skip it.
    save->releaseRows(save->bitmap, &rowState, &save->conversionSlot, &rowBuffer, &rowFormat);
    return result;
}

} // namespace gemimg::filter
