// Images the benchmarks make for themselves: a page of text as a scanner
// sees it, noise, and multi-plane pictures, with writers for GEM and PBM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// A one-plane bitmap: rows of (width + 7) / 8 bytes, set bit = black.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes bits;
    size_t stride() const { return (static_cast<size_t>(width) + 7) / 8; }
    const uint8_t *row(uint32_t y) const { return bits.data() + y * stride(); }
};

// A picture of pixel values (0..2^planes - 1), one byte a pixel.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t planes = 0;
    Bytes pixels;
};

// A4 at 600 dpi.
inline constexpr uint32_t kPageWidth = 4960;
inline constexpr uint32_t kPageHeight = 7016;

// Paragraphs of printed text in margins, with the ragged stroke edges and
// the odd speck of a scan. The same seed gives the same page.
Bitmap textPage(uint32_t width, uint32_t height, uint32_t seed = 1);
// Every bit random.
Bitmap noisePage(uint32_t width, uint32_t height, uint32_t seed = 2);

// Flat shapes in 16 colours over a background, as a drawing program paints.
Picture drawing16(uint32_t width, uint32_t height, uint32_t seed = 3);
// Smooth grey shading with a little grain, as a scanned photograph.
Picture photo256(uint32_t width, uint32_t height, uint32_t seed = 4);

// A colour photograph of smooth shading with grain, 3 bytes a pixel (red,
// green, blue), as a raw PPM (P6).
Bytes photoPpm(uint32_t width, uint32_t height, uint32_t seed = 5);
// The same photograph as rows of red, green, blue bytes, without the header.
Bytes photoRgb(uint32_t width, uint32_t height, uint32_t seed = 5);

// Pages at 4 or 8 planes, for the colour encoder: the text page in a few
// inks on paper of index 0 (each paragraph its ink); the colour photograph
// in an ordered dither, red, green and blue in 1, 2, 1 bits of the index at
// 4 planes and 3, 3, 2 at 8; every pixel random.
Picture colourTextPage(uint32_t width, uint32_t height, uint32_t planes, uint32_t seed = 1);
Picture ditheredPhoto(uint32_t width, uint32_t height, uint32_t planes, uint32_t seed = 5);
Picture colourNoise(uint32_t width, uint32_t height, uint32_t planes, uint32_t seed = 6);

// The scan lines of a picture as the reader decodes them: every plane of a
// row padded to whole bytes, plane p holding bit p of each pixel.
Bytes planeLines(const Picture &p);

// GEM image files, compressed by the filter's own scan-line encoder (plain
// header, pattern length 1).
Bytes gemFile(const Bitmap &b);
Bytes gemFile(const Picture &p);

// A raw PBM (P4).
Bytes pbmFile(const Bitmap &b);

bool writeFile(const std::string &path, const Bytes &bytes);

} // namespace bench
