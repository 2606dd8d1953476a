/*
 * Accepts or refuses a file from its first bytes and fills the host's info record from those same
 * bytes. probeFile reads from offset 0, has classifyHeader judge the header, and only then calls
 * describeImage, which checks nothing itself.
 */
#include "img/reader/probe.h"

#include <cstring>

#include "host/kernel.h"
#include "img/format.h"

namespace gemimg {

HeaderKind classifyHeader(const uint8_t *h, size_t size) {
    const uint8_t planes = h[kPlanesAt + 1];
    // The high byte of the plane count must be 0, so the low byte in planes is the whole count.
    if (h[kVersionAt] != 0 || h[kVersionAt + 1] != 1 || h[kPlanesAt] != 0 ||
        (planes != 1 && planes != 4 && planes != 8))
        return HeaderKind::none;
    const uint16_t words = readBe16(h + kHeaderWordsAt);
    if (words == 8 || words == 9) return HeaderKind::plain;
    // The size test comes first: after a shorter read, the signature and model bytes are not there
    // to compare.
    if (size >= kProbeBytes && words == ximgHeaderWords(planes) &&
        std::memcmp(h + kXimgSignatureAt, kXimgSignature, 4) == 0 && readBe16(h + kXimgModelAt) == 0)
        return HeaderKind::ximg;
    return HeaderKind::none;
}

void describeImage(const uint8_t *h, FileInfoRecord &info) {
    const int64_t planes = h[kPlanesAt + 1];
    const int64_t width = readBe16(h + kImageWidthAt);
    const int64_t height = readBe16(h + kImageHeightAt);
    // Rows round up to 4 bytes: 33 pixels of 1 plane take 8. The 64-bit product can pass
    // INT32_MAX, so it is capped below.
    const int64_t size = (planes * width + 31) / 32 * 4 * height;
    info.formatId = IMG_FORMAT_ID;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.bitsPerPixel = static_cast<int32_t>(planes);
    info.sizeBytes = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    info.xResolution = micronsToDpi(readBe16(h + kPixelWidthAt));
    info.yResolution = micronsToDpi(readBe16(h + kPixelHeightAt));
    static_assert(sizeof "Run Length" <= sizeof info.compression);
    std::memcpy(info.compression, "Run Length", sizeof "Run Length");
}

int32_t probeFile(ProbeRecord *probe) {
    if (probe == nullptr || probe->fileInfo == nullptr) return FLT_INVALID_REQUEST;
    uint8_t header[kProbeBytes];
    tavSeek(probe->fileHandle, 0, TAV_SEEK_SET);
    const int32_t got = host::readFully(probe->fileHandle, header, kProbeBytes);
    // The signed comparison makes a negative count a short header too.
    if (got < static_cast<int32_t>(kProbeMinimum)) return FLT_HEADER_SHORT;
    if (classifyHeader(header, static_cast<size_t>(got)) == HeaderKind::none) return FLT_WRONG_FORMAT;
    describeImage(header, *probe->fileInfo);
    return FLT_SUCCESS;
}

} // namespace gemimg
