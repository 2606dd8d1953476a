#include "filter/save.h"

#include "filter/kernel.h"
#include "img/format.h"
#include "img/writer/byte_sink.h"
#include "img/writer/encoder.h"

namespace gemimg::filter {
namespace {

void putHeader(ByteSink &sink, const BitmapRecord &bitmap) {
    uint8_t h[kPlainHeaderBytes];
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

// Everything after prepareRows succeeded: the file, the buffer, the rows.
int32_t writeImage(SaveRecord &save, int32_t rowState, uint8_t *rowBuffer, const FltRowFormat *rowFormat) {
    const bool invert = rowFormat != nullptr && rowFormat->invert != 0;
    int32_t handle = tavOpen(save.fileName, kernel::kSaveFlags, kernel::kSaveMode);
    if (handle < 0) return FLT_CREATE_FAILED;
    auto *out = static_cast<uint8_t *>(tavAlloc(kOutputBufferSize));
    if (out == nullptr) {
        tavClose(handle);
        return FLT_NO_MEMORY;
    }

    BitmapRecord &bitmap = *save.bitmap;
    ByteSink sink = makeByteSink(out, kOutputBufferSize, kernel::flushToHandle, &handle);
    putHeader(sink, bitmap);
    const size_t rowBytes = planeBytes(static_cast<uint32_t>(bitmap.width));
    const bool bottomFirst = bitmap.viewPerspective == BOTTOM_FIRST;
    int32_t result = FLT_SUCCESS;
    for (int32_t i = 0; i < bitmap.height && !sink.failed; ++i) {
        const int32_t index = bottomFirst ? bitmap.height - 1 - i : i;
        result = save.getRow(&bitmap, rowState, rowBuffer, index, 1, save.conversionSlot,
                             save.conversionArg1, save.conversionArg2, rowFormat);
        if (result != FLT_SUCCESS) break;
        encodeRow(rowBuffer, rowBytes, invert, sink);
    }
    if (result == FLT_SUCCESS && !flushSink(sink)) result = FLT_WRITE_INCOMPLETE;

    tavFree(out);
    tavClose(handle);
    return result;
}

} // namespace

int32_t saveFile(SaveRecord *save) {
    if (save == nullptr) return FLT_INVALID_REQUEST;
    if (save->bitsPerPixel != 1) return FLT_BITS_UNSUPPORTED;
    if (save->bitmap == nullptr || save->fileName == nullptr || save->prepareRows == nullptr ||
        save->getRow == nullptr || save->releaseRows == nullptr)
        return FLT_INVALID_REQUEST;
    const BitmapRecord &bitmap = *save->bitmap;
    if (bitmap.width < 0 || bitmap.width > int32_t{kMaxDimension} || bitmap.height < 0 || bitmap.height > int32_t{kMaxDimension})
        return FLT_SIZE_UNSUPPORTED;

    int32_t rowState = 0;
    uint8_t *rowBuffer = nullptr;
    const FltRowFormat *rowFormat = nullptr;
    const int32_t prepared = save->prepareRows(save->bitmap, &rowState, 1, &save->conversionSlot, &rowBuffer, 1,
                                               save->conversionArg1, save->conversionArg2, &rowFormat);
    int32_t result = prepared;
    if (prepared >= 1) {
        result = rowBuffer == nullptr && bitmap.height > 0 && bitmap.width > 0
                     ? FLT_INVALID_REQUEST
                     : writeImage(*save, rowState, rowBuffer, rowFormat);
    }
    save->releaseRows(save->bitmap, &rowState, &save->conversionSlot, &rowBuffer, &rowFormat);
    return result;
}

} // namespace gemimg::filter
