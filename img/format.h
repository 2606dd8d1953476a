// Layout of the GEM IMG header and the types the reader and the writer share.
// Nothing here knows of files, hosts or allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gemimg {

// Byte offsets of the header words (all big-endian).
inline constexpr size_t kVersionAt = 0;
inline constexpr size_t kHeaderWordsAt = 2;
inline constexpr size_t kPlanesAt = 4;
inline constexpr size_t kPatternLengthAt = 6;
inline constexpr size_t kPixelWidthAt = 8;
inline constexpr size_t kPixelHeightAt = 10;
inline constexpr size_t kImageWidthAt = 12;
inline constexpr size_t kImageHeightAt = 14;
inline constexpr size_t kPlainHeaderBytes = 16;

// XIMG extension: signature, colour model, then the palette.
inline constexpr size_t kXimgSignatureAt = 16;
inline constexpr size_t kXimgModelAt = 20;
inline constexpr size_t kXimgPaletteAt = 22;
inline constexpr uint8_t kXimgSignature[4] = {'X', 'I', 'M', 'G'};

// The ninth word of a 9-word header, and the words other kinds add.
inline constexpr size_t kNinthWordAt = 16;
inline constexpr size_t kHyperPaintPaletteAt = 18; // after the word 0x0080 at byte 16
inline constexpr size_t kStttSignatureAt = 16;
inline constexpr size_t kStttColoursAt = 20;
inline constexpr size_t kStttPaletteAt = 22;
inline constexpr size_t kTimgSignatureAt = 16;
inline constexpr size_t kTimgComponentsAt = 20; // components, then the bits of each
inline constexpr uint8_t kStttSignature[4] = {'S', 'T', 'T', 'T'};
inline constexpr uint8_t kTimgSignature[4] = {'T', 'I', 'M', 'G'};
inline constexpr size_t kStPaletteWords = 16;

// The longest header prefix that carries meaning: an XIMG header of 8 planes
// up to the end of its palette. Bytes after it are skipped.
inline constexpr size_t kHeaderPrefixBytes = kXimgPaletteAt + 6 * 256;

// Largest width or height a header holds.
inline constexpr uint32_t kMaxDimension = 65535;

inline constexpr int32_t kDefaultDpi = 150;
inline constexpr int32_t kMicronsPerInch = 25400;

inline uint16_t readBe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline void writeBe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Header length in words of an XIMG header with a palette for this plane
// count (1 to 8).
inline constexpr uint32_t ximgHeaderWords(uint32_t planes) {
    return 11 + 3 * (1u << planes);
}

// Header length in words of an XIMG header without a palette.
inline constexpr uint32_t kBareXimgHeaderWords = 11;

// Pixel size in microns to dots per inch, rounded; 0 means the default.
inline constexpr int32_t micronsToDpi(uint32_t microns) {
    if (microns == 0) return kDefaultDpi;
    return static_cast<int32_t>((microns / 2 + kMicronsPerInch) / microns);
}

// Dots per inch to pixel size in microns, rounded; 0 means the default.
inline constexpr int32_t dpiToMicrons(int32_t dpi) {
    if (dpi == 0) dpi = kDefaultDpi;
    return (dpi / 2 + kMicronsPerInch) / dpi;
}

struct Rgb {
    uint8_t r, g, b;
};

struct Palette {
    uint32_t size = 0; // entries in use, 0 to 256
    Rgb entries[256];
};

// How reading the input ended, where it did not simply go on.
enum class ReadStatus : uint8_t {
    ok,
    ended,  // the input ended first
    failed, // a read failed
};

// Bytes of one plane of a scan line.
inline constexpr size_t planeBytes(uint32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

} // namespace gemimg
