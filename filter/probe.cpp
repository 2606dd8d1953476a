/*
 * Recognises a GEM image from its first bytes and fills in the host's file record without decoding
 * rows. The record is written only after the header classifies as an image.
 */
#include "filter/probe.h"

#include <cstring>

#include "filter/kernel.h"
#include "img/header.h"

namespace gemimg::filter {
namespace {

void describeImage(const Header &h, FileInfoRecord &info) {
    // Each row is rounded up to 4 bytes: 10 pixels at 1 bit give 41 / 32 * 4 = 4. The 64-bit sum
    // is capped below.
    const int64_t size = (int64_t{h.bitsPerPixel} * h.width + 31) / 32 * 4 * h.height;
    info.formatId = IMG_FORMAT_ID;
    info.width = h.width;
    info.height = h.height;
    info.bitsPerPixel = static_cast<int32_t>(h.bitsPerPixel);
    info.sizeBytes = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    info.xResolution = micronsToDpi(h.pixelWidth);
    info.yResolution = micronsToDpi(h.pixelHeight);
    static_assert(sizeof "Run Length" <= sizeof info.compression);
    std::memcpy(info.compression, "Run Length", sizeof "Run Length");
}

} // namespace

int32_t probeFile(ProbeRecord *probe) {
    if (probe == nullptr || probe->fileInfo == nullptr) return FLT_INVALID_REQUEST;
    uint8_t bytes[kProbeBytes];
    // The handle belongs to the host and may stand anywhere in the file.
    tavSeek(probe->fileHandle, 0, TAV_SEEK_SET);
    const int32_t got = kernel::readFully(probe->fileHandle, bytes, kProbeBytes);
    if (got < static_cast<int32_t>(kProbeMinimum)) return FLT_HEADER_SHORT;
    Header header;
    if (classifyHeader(bytes, static_cast<size_t>(got), header) != Verdict::image) return FLT_WRONG_FORMAT;
    describeImage(header, *probe->fileInfo);
    return FLT_SUCCESS;
}

} // namespace gemimg::filter
