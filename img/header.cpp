#include "img/header.h"

#include <algorithm>
#include <cstring>

#include "img/reader/planes.h"

namespace gemimg {

Verdict classifyHeader(const uint8_t *h, size_t size, Header &out) {
    // The words of a GEM header: a small version, a header of at least the 8
    // words and at most kMaxHeaderWords, and 1 to 255 planes.
    const uint16_t words = readBe16(h + kHeaderWordsAt);
    const uint16_t planes = readBe16(h + kPlanesAt);
    if (h[kVersionAt] != 0 || words < 8 || words > kMaxHeaderWords || h[kPlanesAt] != 0 || planes == 0)
        return Verdict::notGem;

    Header header;
    header.version = readBe16(h + kVersionAt);
    header.headerWords = words;
    header.planes = planes;
    header.patternLength = readBe16(h + kPatternLengthAt);
    header.pixelWidth = readBe16(h + kPixelWidthAt);
    header.pixelHeight = readBe16(h + kPixelHeightAt);
    header.width = readBe16(h + kImageWidthAt);
    header.height = readBe16(h + kImageHeightAt);
    header.bitsPerPixel = planes;

    Verdict verdict = Verdict::unsupported;
    if (header.version == 1 && isSupportedPlaneCount(planes)) {
        if (words == 8 || words == 9) {
            header.kind = Kind::plain;
            verdict = Verdict::image;
        } else if (size >= kProbeBytes && words == ximgHeaderWords(planes) &&
                   std::memcmp(h + kXimgSignatureAt, kXimgSignature, 4) == 0 && readBe16(h + kXimgModelAt) == 0) {
            header.kind = Kind::ximg;
            verdict = Verdict::image;
        }
    }
    out = header;
    return verdict;
}

bool mayStartHeader(const uint8_t *h, size_t size) {
    if (size > kVersionAt && h[kVersionAt] != 0) return false;
    if (size > kHeaderWordsAt && h[kHeaderWordsAt] > kMaxHeaderWords >> 8) return false;
    if (size > kHeaderWordsAt + 1) {
        const uint16_t words = readBe16(h + kHeaderWordsAt);
        if (words < 8 || words > kMaxHeaderWords) return false;
    }
    if (size > kPlanesAt && h[kPlanesAt] != 0) return false;
    if (size > kPlanesAt + 1 && h[kPlanesAt + 1] == 0) return false;
    return true;
}

ReadStatus takeHeader(ByteSource &in, HeaderPrefix &prefix) {
    prefix.size = 0;
    prefix.headerBytes = 0;
    const auto take = [&](size_t upTo) {
        while (prefix.size < upTo) {
            if (in.position == in.filled && !refillSource(in)) return false;
            const size_t part = std::min(upTo - prefix.size, available(in));
            std::memcpy(prefix.bytes + prefix.size, in.block + in.position, part);
            in.position += part;
            prefix.size += part;
        }
        return true;
    };
    if (!take(kPlainHeaderBytes)) return endStatus(in);
    prefix.headerBytes = 2 * size_t{readBe16(prefix.bytes + kHeaderWordsAt)};
    if (prefix.headerBytes <= kPlainHeaderBytes) return ReadStatus::ok;
    if (!take(std::min(prefix.headerBytes, kHeaderPrefixBytes))) return endStatus(in);
    if (prefix.headerBytes > prefix.size && !skipBytes(in, prefix.headerBytes - prefix.size)) return endStatus(in);
    return ReadStatus::ok;
}

bool ximgPalette(const uint8_t *h, size_t size, uint32_t planes, Palette &palette) {
    if (planes > 8 || size < kXimgPaletteAt || readBe16(h + kHeaderWordsAt) != ximgHeaderWords(planes) ||
        std::memcmp(h + kXimgSignatureAt, kXimgSignature, 4) != 0 || readBe16(h + kXimgModelAt) != 0)
        return false;
    const size_t count = size_t{1} << planes;
    if (size < kXimgPaletteAt + 6 * count) return false;
    paletteFromXimg(h + kXimgPaletteAt, count, palette.entries);
    palette.size = static_cast<uint32_t>(count);
    return true;
}

void headerPalette(const Header &header, const uint8_t *bytes, size_t size, Palette &palette) {
    if (header.kind == Kind::ximg && ximgPalette(bytes, size, header.planes, palette)) return;
    buildPalette(header.planes, palette);
}

} // namespace gemimg
