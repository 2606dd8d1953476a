/*
 * Tells the kinds of GEM header apart and derives from the header what a decoder needs: the layout
 * of its pixels, the shape of a scan line and the palette. takeHeader collects the header bytes
 * from a source, classifyHeader turns such bytes into a Header, and pixelsOf, lineShapeOf and
 * headerPalette work from that Header, the last also from the raw bytes. mayStartHeader judges a
 * file that has only partly arrived and has to stay in step with the rules of classifyHeader.
 * Nothing is kept between calls; the state that moves is the position of the caller's source.
 */
#include "img/header.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "img/reader/planes.h"

namespace gemimg {

namespace {

// The size is tested first, so bytes that stop short of the signature count as a mismatch and are
// not read past.
bool signatureAt(const uint8_t *h, size_t size, size_t at, const uint8_t (&signature)[4]) {
    return size >= at + 4 && std::memcmp(h + at, signature, 4) == 0;
}

// The 16 ST palette words at byte `at` are all inside the bytes and of the
// form 0x0RGB.
bool stPaletteAt(const uint8_t *h, size_t size, size_t at) {
    if (size < at + 2 * kStPaletteWords) return false;
    // Only the high byte of each word can break the form: its upper four bits must be 0, while the
    // low byte holds two full channels.
    for (size_t i = 0; i < kStPaletteWords; ++i)
        if (h[at + 2 * i] > 0x0F) return false;
    return true;
}

// 8 planes can also carry a palette, so the plane count alone doesn't settle it: the header length
// does, 779 words with a palette and 11 without.
bool isTrueColourXimgPlaneCount(uint32_t planes) { return planes == 8 || planes == 16 || planes == 24 || planes == 32; }

// The kind of the header's words, when one kind's rule holds.
bool kindOf(const uint8_t *h, size_t size, const Header &w, Kind &kind) {
    const bool version12 = w.version == 1 || w.version == 2;
    if (version12 && (w.headerWords == 8 || w.headerWords == 9) && isIndexedPlaneCount(w.planes)) {
        // When the ninth word lies outside the given bytes it reads as 0, which leaves the image
        // plain.
        const uint16_t ninth = w.headerWords == 9 && size >= kNinthWordAt + 2 ? readBe16(h + kNinthWordAt) : 0;
        kind = Kind::plain;
        if (w.headerWords == 9 && ninth == 1 && w.planes == 4) kind = Kind::plainGrey;
        if (w.headerWords == 9 && ninth == 3 && w.planes == 1 && w.patternLength == 3) kind = Kind::ventura;
        return true;
    }
    if (version12 && size >= kXimgModelAt + 2 && signatureAt(h, size, kXimgSignatureAt, kXimgSignature) &&
        readBe16(h + kXimgModelAt) == 0) {
        // From here the signature commits the header to this kind: a length that doesn't fit the
        // planes is refused and the later rules aren't tried. With 4 planes the palette form has
        // 11 + 3 * 16 = 59 words. The kind is set even when false is returned, so the caller may
        // use it only on true.
        kind = Kind::ximg;
        if (isIndexedPlaneCount(w.planes) && w.headerWords == ximgHeaderWords(w.planes)) return true;
        if (isTrueColourXimgPlaneCount(w.planes) && w.headerWords == kBareXimgHeaderWords) return true;
        return false;
    }
    if (version12 && w.headerWords == 25 && (w.planes == 1 || w.planes == 2 || w.planes == 4) &&
        size >= kNinthWordAt + 2 && readBe16(h + kNinthWordAt) == 0x0080 &&
        stPaletteAt(h, size, kHyperPaintPaletteAt)) {
        kind = Kind::hyperpaint;
        return true;
    }
    if (version12 && w.headerWords == 27 && w.planes == 4 && signatureAt(h, size, kStttSignatureAt, kStttSignature) &&
        size >= kStttColoursAt + 2 && readBe16(h + kStttColoursAt) == kStPaletteWords &&
        stPaletteAt(h, size, kStttPaletteAt)) {
        kind = Kind::sttt;
        return true;
    }
    if (w.version == 3 && w.headerWords == 14 && w.planes == 15 &&
        signatureAt(h, size, kTimgSignatureAt, kTimgSignature) && size >= kTimgComponentsAt + 8 &&
        readBe16(h + kTimgComponentsAt) == 3 && readBe16(h + kTimgComponentsAt + 2) == 5 &&
        readBe16(h + kTimgComponentsAt + 4) == 5 && readBe16(h + kTimgComponentsAt + 6) == 5) {
        kind = Kind::timg;
        return true;
    }
    return false;
}

uint32_t bitsPerPixelOf(Kind kind, uint32_t planes) {
    // Ventura has 1 plane and TIMG 15, so Ventura must be recognised by its kind; the plane count
    // would make it a 1-bit image.
    if (kind == Kind::ventura || kind == Kind::timg || planes > 8) return kTrueColourBits;
    return indexBitsFor(planes);
}

} // namespace

Verdict classifyHeader(const uint8_t *h, size_t size, Header &out) {
    // The words of a GEM header at all: the high bytes of version and planes
    // are 0 and the header holds at least the 8 words.
    const uint16_t words = readBe16(h + kHeaderWordsAt);
    // Nothing is written to out on this path. The 16 bytes read here and below aren't checked
    // against size; the caller guarantees them.
    if (h[kVersionAt] != 0 || h[kPlanesAt] != 0 || words < 8) return Verdict::notGem;

    Header header;
    header.version = readBe16(h + kVersionAt);
    header.headerWords = words;
    header.planes = readBe16(h + kPlanesAt);
    header.patternLength = readBe16(h + kPatternLengthAt);
    header.pixelWidth = readBe16(h + kPixelWidthAt);
    header.pixelHeight = readBe16(h + kPixelHeightAt);
    header.width = readBe16(h + kImageWidthAt);
    header.height = readBe16(h + kImageHeightAt);
    // Stands only for an unsupported header; a recognised kind replaces it below.
    header.bitsPerPixel = header.planes;

    Kind kind = Kind::plain;
    if (kindOf(h, size, header, kind)) {
        header.kind = kind;
        header.bitsPerPixel = bitsPerPixelOf(kind, header.planes);
        out = header;
        return Verdict::image;
    }
    // The words are handed over whichever of the two verdicts follows: 12 words of no known kind
    // are unsupported, 300 words are notGem.
    out = header;
    // Beyond the kinds, only a header length with a high byte of 0 is taken
    // for a GEM header.
    return h[kHeaderWordsAt] == 0 ? Verdict::unsupported : Verdict::notGem;
}

Pixels pixelsOf(const Header &h) {
    switch (h.kind) {
    case Kind::ventura: return Pixels::bgr24;
    case Kind::timg: return Pixels::planes15;
    case Kind::ximg:
        if (h.planes == 16) return Pixels::rgb565;
        if (h.planes == 24) return Pixels::rgb24;
        if (h.planes == 32) return Pixels::xrgb32;
        // 8 planes, with or without a palette in the header.
        return Pixels::indexed;
    default: return Pixels::indexed;
    }
}

LineShape lineShapeOf(const Header &h) {
    LineShape shape;
    shape.patternLength = h.patternLength;
    const size_t width = h.width;
    switch (pixelsOf(h)) {
    case Pixels::rgb565: shape.planeBytes = 2 * ((width + 7) & ~size_t{7}); break;
    case Pixels::rgb24:
        shape.planeBytes = 3 * ((width + 15) & ~size_t{15});
        // Width 20 gives 3 * 32 = 96 bytes and a narrow line of 3 * 24 = 72. Width 10 rounds to 16
        // both ways, so the narrow length isn't set and there is nothing to choose between.
        if (const size_t narrow = 3 * ((width + 7) & ~size_t{7}); narrow != shape.planeBytes)
            shape.narrowPlaneBytes = narrow;
        break;
    case Pixels::xrgb32: shape.planeBytes = 4 * width; break;
    case Pixels::bgr24:
        shape.planeBytes = 3 * width;
        shape.unit = 3;
        break;
    case Pixels::planes15:
        shape.runsOn = true;
        shape.planes = h.planes;
        shape.planeBytes = planeBytes(h.width);
        break;
    case Pixels::indexed:
        shape.planes = h.planes;
        shape.planeBytes = planeBytes(h.width);
        break;
    }
    return shape;
}

namespace {

// The first bytes of the one header whose length has a high byte other than
// 0: an XIMG header of 8 planes with its palette, version 1 or 2. 0x100
// stands for a byte of any value, 0x101 for the version's low byte.
constexpr uint16_t kAnyByte = 0x100;
constexpr uint16_t kVersionByte = 0x101;
// The length is 779 words, 0x030B, so bytes 2 and 3 are 3 and 11. The ten free bytes are the
// pattern length, the pixel size and the image size. Entries are 16 bits wide so that the two
// markers can't equal a real byte.
constexpr uint16_t kLongXimgStart[] = {
    0, kVersionByte, ximgHeaderWords(8) >> 8, ximgHeaderWords(8) & 0xFF, 0, 8,
    kAnyByte, kAnyByte, kAnyByte, kAnyByte, kAnyByte, kAnyByte, kAnyByte, kAnyByte, kAnyByte, kAnyByte,
    'X', 'I', 'M', 'G', 0, 0,
};

bool mayStartLongXimg(const uint8_t *h, size_t size) {
    // Only bytes that have arrived are compared, and none beyond the colour model, so a short
    // start passes as long as it agrees so far.
    const size_t n = std::min(size, std::size(kLongXimgStart));
    for (size_t i = 0; i < n; ++i) {
        const uint16_t want = kLongXimgStart[i];
        if (want == kVersionByte ? h[i] != 1 && h[i] != 2 : want != kAnyByte && h[i] != want) return false;
    }
    return true;
}

} // namespace

bool mayStartHeader(const uint8_t *h, size_t size) {
    // Each test waits until the bytes it needs are there, so an empty input still may start a
    // header. The length test needs both its bytes, because a high byte of 0 alone decides
    // nothing.
    if (size > kVersionAt && h[kVersionAt] != 0) return false;
    if (size > kPlanesAt && h[kPlanesAt] != 0) return false;
    if (size > kHeaderWordsAt + 1 && readBe16(h + kHeaderWordsAt) < 8) return false;
    // A header length below 256 words is a GEM header, read or not, whatever
    // follows; a longer one only where its XIMG signature comes.
    if (size <= kHeaderWordsAt || h[kHeaderWordsAt] == 0) return true;
    return mayStartLongXimg(h, size);
}

ReadStatus takeHeader(ByteSource &in, HeaderPrefix &prefix) {
    prefix.size = 0;
    prefix.headerBytes = 0;
    // Fills the prefix up to a total of upTo bytes, not by that many more, so the second call goes
    // on behind the first 16. The size grows with each part copied, which keeps it right when the
    // input ends midway.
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
    // The kept prefix is at most 1558 bytes. A header of 1000 words is 2000 bytes long, so 442 are
    // skipped to reach the first scan line.
    if (prefix.headerBytes > prefix.size && !skipBytes(in, prefix.headerBytes - prefix.size)) return endStatus(in);
    return ReadStatus::ok;
}

bool ximgPalette(const uint8_t *h, size_t size, uint32_t planes, Palette &palette) {
    // The order matters: the plane limit keeps the shift in ximgHeaderWords in range, and the size
    // test covers the reads after it. The palette is untouched whenever false is returned.
    if (planes > 8 || size < kXimgPaletteAt || readBe16(h + kHeaderWordsAt) != ximgHeaderWords(planes) ||
        std::memcmp(h + kXimgSignatureAt, kXimgSignature, 4) != 0 || readBe16(h + kXimgModelAt) != 0)
        return false;
    const size_t count = size_t{1} << planes;
    if (size < kXimgPaletteAt + 6 * count) return false;
    paletteFromXimg(h + kXimgPaletteAt, count, palette.entries);
    palette.size = static_cast<uint32_t>(count);
    return true;
}

void paletteFromSt(const uint8_t *words, size_t count, Rgb *entries) {
    bool ste = false;
    // All 16 words are looked at even when count is smaller, so the caller must supply 32 bytes,
    // and an unused colour can still switch every entry to the STE scale.
    for (size_t i = 0; i < kStPaletteWords; ++i) ste = ste || (readBe16(words + 2 * i) & 0x888) != 0;
    const auto level = [ste](uint32_t nibble) {
        // Bit 0x8 moves to the bottom: nibble 8 becomes 1 and gives 17, 7 becomes 14 and gives
        // 238, 15 gives 255.
        if (ste) return static_cast<uint8_t>(((nibble & 7) << 1 | nibble >> 3) * 17);
        // Adding 3 before dividing by 7 rounds to nearest: level 4 gives 1023 / 7 = 146.
        return static_cast<uint8_t>(((nibble & 7) * 255 + 3) / 7);
    };
    for (size_t i = 0; i < count; ++i) {
        const uint16_t w = readBe16(words + 2 * i);
        entries[i] = Rgb{level((w >> 8) & 15), level((w >> 4) & 15), level(w & 15)};
    }
}

void headerPalette(const Header &header, const uint8_t *bytes, size_t size, PlainEightPlanes plain8,
                   Palette &palette) {
    // Paths that return without building a palette rely on this 0 to mean true colour. A break
    // instead leads to the fixed palette at the end.
    palette.size = 0;
    switch (header.kind) {
    case Kind::ximg:
        // Has to precede the length test, because true-colour headers have 11 words as well.
        if (header.planes > 8) return;
        if (header.headerWords == kBareXimgHeaderWords) {
            // Grey textures: the same ones with a palette show these levels.
            buildGreyPalette(header.planes, palette);
            return;
        }
        if (ximgPalette(bytes, size, header.planes, palette)) return;
        break;
    case Kind::hyperpaint:
    case Kind::sttt: {
        const size_t at = header.kind == Kind::sttt ? kStttPaletteAt : kHyperPaintPaletteAt;
        // Too few bytes for the palette words falls back to the fixed palette instead of reading
        // past the end.
        if (size < at + 2 * kStPaletteWords) break;
        paletteFromSt(bytes + at, size_t{1} << header.planes, palette.entries);
        // With 2 planes only the first 4 of the 16 stored colours are taken.
        palette.size = 1u << header.planes;
        return;
    }
    case Kind::plainGrey: buildGreyPalette(header.planes, palette); return;
    case Kind::timg:
    case Kind::ventura: return;
    case Kind::plain:
        // Other plane counts ignore plain8 and get the fixed palette.
        if (header.planes == 8 && plain8 == PlainEightPlanes::mirroredGrey) {
            buildMirroredGreyPalette(palette);
            return;
        }
        break;
    }
    buildPalette(header.planes, palette);
}

} // namespace gemimg
