#include "img/reader/planes.h"

#include <array>
#include <bit>
#include <cstring>

#include "img/format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gemimg {
namespace {

// spread8[b]: the 8 bits of b, most significant first, as 8 bytes of 0 or 1
// in memory order (pixel i of a plane byte lands in byte i).
constexpr std::array<uint64_t, 256> makeSpread8() {
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            const uint64_t bit = (b >> (7 - i)) & 1;
            const uint32_t byteIndex = std::endian::native == std::endian::little ? i : 7 - i;
            v |= bit << (8 * byteIndex);
        }
        t[b] = v;
    }
    return t;
}

// spread4[b]: the 8 bits of b as 8 nibbles of 0 or 1 in 4 bytes, pixel 2k in
// the high half of byte k, in memory order.
constexpr std::array<uint32_t, 256> makeSpread4() {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t hi = (b >> (7 - 2 * k)) & 1;
            const uint32_t lo = (b >> (6 - 2 * k)) & 1;
            const uint32_t byteIndex = std::endian::native == std::endian::little ? k : 3 - k;
            v |= (hi << 4 | lo) << (8 * byteIndex);
        }
        t[b] = v;
    }
    return t;
}

constexpr auto kSpread8 = makeSpread8();
constexpr auto kSpread4 = makeSpread4();

// Mask of the pixels of a plane byte column that lie inside the width.
uint8_t columnMask(uint32_t width, size_t column) {
    const size_t left = width - column * 8;
    return static_cast<uint8_t>(left >= 8 ? 0xFF : 0xFF00 >> left);
}

// The table merges, from plane byte column `from` to the end of the row.
void merge8Columns(const uint8_t *line, uint32_t width, uint8_t *row, size_t from) {
    const size_t stride = planeBytes(width);
    for (size_t j = from; j < stride; ++j) {
        const uint8_t mask = columnMask(width, j);
        uint64_t px = 0;
        for (uint32_t p = 0; p < 8; ++p) px |= kSpread8[line[p * stride + j] & mask] << p;
        const size_t left = width - j * 8;
        std::memcpy(row + j * 8, &px, left >= 8 ? 8 : left);
    }
}

// Two or four planes into 4-bit pixels.
template <uint32_t kPlanes>
void merge4Columns(const uint8_t *line, uint32_t width, uint8_t *row, size_t from) {
    const size_t stride = planeBytes(width);
    for (size_t j = from; j < stride; ++j) {
        const uint8_t mask = columnMask(width, j);
        uint32_t px = 0;
        for (uint32_t p = 0; p < kPlanes; ++p) px |= kSpread4[line[p * stride + j] & mask] << p;
        const size_t left = width - j * 8;
        std::memcpy(row + j * 4, &px, left >= 8 ? 4 : (left + 1) / 2);
    }
}

#if defined(__SSE2__)

// Sixteen plane byte columns (128 pixels) at a time, as a transpose of bit
// matrices. For one column, row r of the 8 × 8 matrix is the byte of plane r,
// and its bit b is pixel 7 - b of that column. Three rounds of swapping
// blocks between rows r and r + k (k = 4, 2, 1) transpose the matrix: row b
// then holds bit b of every plane, which is the value of pixel 7 - b. Every
// vector carries sixteen columns side by side; the masks keep the 16-bit
// shifts from carrying bits between bytes.
constexpr size_t kVectorColumns = 16;

// Swaps the bits of a selected by mask after a shift right by k with the
// bits of b selected by mask.
template <int k>
inline void swapBits(__m128i &a, __m128i &b, __m128i mask) {
    const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a, k), b), mask);
    b = _mm_xor_si128(b, t);
    a = _mm_xor_si128(a, _mm_slli_epi16(t, k));
}

inline void transposeBits(__m128i (&m)[8]) {
    const __m128i nibbles = _mm_set1_epi8(0x0F), pairs = _mm_set1_epi8(0x33), bits = _mm_set1_epi8(0x55);
    for (int r = 0; r < 4; ++r) swapBits<4>(m[r], m[r + 4], nibbles);
    for (int r : {0, 1, 4, 5}) swapBits<2>(m[r], m[r + 2], pairs);
    for (int r : {0, 2, 4, 6}) swapBits<1>(m[r], m[r + 1], bits);
}

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Columns of whole pixels that the vector loop may take.
size_t vectorColumns(uint32_t width) { return width / (8 * kVectorColumns) * kVectorColumns; }

// Returns the first column left for the table merge.
size_t merge8Vector(const uint8_t *line, uint32_t width, uint8_t *row) {
    const size_t stride = planeBytes(width);
    const size_t end = vectorColumns(width);
    for (size_t j = 0; j < end; j += kVectorColumns) {
        __m128i m[8];
        for (size_t p = 0; p < 8; ++p) m[p] = load16(line + p * stride + j);
        transposeBits(m);
        // Pixel s of every column is m[7 - s]; interleave them byte by byte.
        const __m128i a0 = _mm_unpacklo_epi8(m[7], m[6]), a1 = _mm_unpackhi_epi8(m[7], m[6]);
        const __m128i b0 = _mm_unpacklo_epi8(m[5], m[4]), b1 = _mm_unpackhi_epi8(m[5], m[4]);
        const __m128i c0 = _mm_unpacklo_epi8(m[3], m[2]), c1 = _mm_unpackhi_epi8(m[3], m[2]);
        const __m128i d0 = _mm_unpacklo_epi8(m[1], m[0]), d1 = _mm_unpackhi_epi8(m[1], m[0]);
        const __m128i ab[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0), _mm_unpacklo_epi16(a1, b1),
                               _mm_unpackhi_epi16(a1, b1)};
        const __m128i cd[4] = {_mm_unpacklo_epi16(c0, d0), _mm_unpackhi_epi16(c0, d0), _mm_unpacklo_epi16(c1, d1),
                               _mm_unpackhi_epi16(c1, d1)};
        uint8_t *out = row + j * 8;
        for (int q = 0; q < 4; ++q) {
            store16(out + 32 * q, _mm_unpacklo_epi32(ab[q], cd[q]));
            store16(out + 32 * q + 16, _mm_unpackhi_epi32(ab[q], cd[q]));
        }
    }
    return end;
}

// Four planes go in rows 0..3 and, moved one bit to the right, in rows 4..7.
// After the transpose, row b holds bit b + 1 of every plane in its high half
// and bit b in its low half: for b = 6, 4, 2, 0 that is the byte of pixels
// 0-1, 2-3, 4-5 and 6-7 of the column. Two planes leave rows 2, 3, 6 and 7
// clear.
template <uint32_t kPlanes>
size_t merge4Vector(const uint8_t *line, uint32_t width, uint8_t *row) {
    const size_t stride = planeBytes(width);
    const size_t end = vectorColumns(width);
    const __m128i low7 = _mm_set1_epi8(0x7F);
    for (size_t j = 0; j < end; j += kVectorColumns) {
        __m128i m[8];
        for (size_t p = 0; p < 4; ++p) {
            m[p] = p < kPlanes ? load16(line + p * stride + j) : _mm_setzero_si128();
            m[p + 4] = _mm_and_si128(_mm_srli_epi16(m[p], 1), low7);
        }
        transposeBits(m);
        const __m128i a0 = _mm_unpacklo_epi8(m[6], m[4]), a1 = _mm_unpackhi_epi8(m[6], m[4]);
        const __m128i b0 = _mm_unpacklo_epi8(m[2], m[0]), b1 = _mm_unpackhi_epi8(m[2], m[0]);
        uint8_t *out = row + j * 4;
        store16(out, _mm_unpacklo_epi16(a0, b0));
        store16(out + 16, _mm_unpackhi_epi16(a0, b0));
        store16(out + 32, _mm_unpacklo_epi16(a1, b1));
        store16(out + 48, _mm_unpackhi_epi16(a1, b1));
    }
    return end;
}

void merge8(const uint8_t *line, uint32_t width, uint8_t *row) {
    merge8Columns(line, width, row, merge8Vector(line, width, row));
}

template <uint32_t kPlanes>
void merge4(const uint8_t *line, uint32_t width, uint8_t *row) {
    merge4Columns<kPlanes>(line, width, row, merge4Vector<kPlanes>(line, width, row));
}

#else

void merge8(const uint8_t *line, uint32_t width, uint8_t *row) { merge8Columns(line, width, row, 0); }
template <uint32_t kPlanes>
void merge4(const uint8_t *line, uint32_t width, uint8_t *row) {
    merge4Columns<kPlanes>(line, width, row, 0);
}

#endif

constexpr Rgb rgb(uint8_t r, uint8_t g, uint8_t b) { return Rgb{r, g, b}; }

constexpr Rgb kMono[2] = {rgb(255, 255, 255), rgb(0, 0, 0)};

// The ST's medium-resolution colours, which 2-plane files without a palette
// were drawn with.
constexpr Rgb kMedium[4] = {rgb(255, 255, 255), rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 0)};

constexpr Rgb kGem16[16] = {
    rgb(255, 255, 255), rgb(255, 0, 0),     rgb(0, 255, 0),   rgb(255, 255, 0),
    rgb(0, 0, 255),     rgb(255, 0, 255),   rgb(0, 255, 255), rgb(170, 170, 170),
    rgb(85, 85, 85),    rgb(170, 0, 0),     rgb(0, 170, 0),   rgb(170, 170, 0),
    rgb(0, 0, 170),     rgb(170, 0, 170),   rgb(0, 170, 170), rgb(0, 0, 0),
};

// Grey level of 8-plane pixel value i: 255 minus i with its bits mirrored.
constexpr std::array<uint8_t, 256> makeMirroredGreys() {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t mirrored = 0;
        for (uint32_t b = 0; b < 8; ++b) mirrored |= ((i >> b) & 1) << (7 - b);
        t[i] = static_cast<uint8_t>(255 - mirrored);
    }
    return t;
}

constexpr auto kMirroredGreys = makeMirroredGreys();

// The default palette of the Atari 256-colour screen modes, as 0xRRGGBB:
// the 16 ST colours, a grey ramp from white to black, a colour wheel at four
// levels of brightness, then white and black.
constexpr uint32_t kAtari256[256] = {
    0xffffff, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xbbbbbb,
    0x888888, 0xaa0000, 0x00aa00, 0xaaaa00, 0x0000aa, 0xaa00aa, 0x00aaaa, 0x000000,
    0xffffff, 0xededed, 0xdddddd, 0xcccccc, 0xbababa, 0xaaaaaa, 0x999999, 0x878787,
    0x777777, 0x666666, 0x545454, 0x444444, 0x333333, 0x212121, 0x111111, 0x000000,
    0xff0000, 0xff0011, 0xff0021, 0xff0033, 0xff0044, 0xff0054, 0xff0066, 0xff0077,
    0xff0087, 0xff0099, 0xff00aa, 0xff00ba, 0xff00cc, 0xff00dd, 0xff00ed, 0xff00ff,
    0xed00ff, 0xdd00ff, 0xcc00ff, 0xba00ff, 0xaa00ff, 0x9900ff, 0x8700ff, 0x7700ff,
    0x6600ff, 0x5400ff, 0x4400ff, 0x3300ff, 0x2100ff, 0x1100ff, 0x0000ff, 0x0011ff,
    0x0021ff, 0x0033ff, 0x0044ff, 0x0054ff, 0x0066ff, 0x0077ff, 0x0087ff, 0x0099ff,
    0x00aaff, 0x00baff, 0x00ccff, 0x00ddff, 0x00edff, 0x00ffff, 0x00ffed, 0x00ffdd,
    0x00ffcc, 0x00ffba, 0x00ffaa, 0x00ff99, 0x00ff87, 0x00ff77, 0x00ff66, 0x00ff54,
    0x00ff44, 0x00ff33, 0x00ff21, 0x00ff11, 0x00ff00, 0x11ff00, 0x21ff00, 0x33ff00,
    0x44ff00, 0x54ff00, 0x66ff00, 0x77ff00, 0x87ff00, 0x99ff00, 0xaaff00, 0xbaff00,
    0xccff00, 0xddff00, 0xedff00, 0xffff00, 0xffed00, 0xffdd00, 0xffcc00, 0xffba00,
    0xffaa00, 0xff9900, 0xff8700, 0xff7700, 0xff6600, 0xff5400, 0xff4400, 0xff3300,
    0xff2100, 0xff1100, 0xba0000, 0xba0011, 0xba0021, 0xba0033, 0xba0044, 0xba0054,
    0xba0066, 0xba0077, 0xba0087, 0xba0099, 0xba00aa, 0xba00ba, 0xaa00ba, 0x9900ba,
    0x8700ba, 0x7700ba, 0x6600ba, 0x5400ba, 0x4400ba, 0x3300ba, 0x2100ba, 0x1100ba,
    0x0000ba, 0x0011ba, 0x0021ba, 0x0033ba, 0x0044ba, 0x0054ba, 0x0066ba, 0x0077ba,
    0x0087ba, 0x0099ba, 0x00aaba, 0x00baba, 0x00baaa, 0x00ba99, 0x00ba87, 0x00ba77,
    0x00ba66, 0x00ba54, 0x00ba44, 0x00ba33, 0x00ba21, 0x00ba11, 0x00ba00, 0x11ba00,
    0x21ba00, 0x33ba00, 0x44ba00, 0x54ba00, 0x66ba00, 0x77ba00, 0x87ba00, 0x99ba00,
    0xaaba00, 0xbaba00, 0xbaaa00, 0xba9900, 0xba8700, 0xba7700, 0xba6600, 0xba5400,
    0xba4400, 0xba3300, 0xba2100, 0xba1100, 0x770000, 0x770011, 0x770021, 0x770033,
    0x770044, 0x770054, 0x770066, 0x770077, 0x660077, 0x540077, 0x440077, 0x330077,
    0x210077, 0x110077, 0x000077, 0x001177, 0x002177, 0x003377, 0x004477, 0x005477,
    0x006677, 0x007777, 0x007766, 0x007754, 0x007744, 0x007733, 0x007721, 0x007711,
    0x007700, 0x117700, 0x217700, 0x337700, 0x447700, 0x547700, 0x667700, 0x777700,
    0x776600, 0x775400, 0x774400, 0x773300, 0x772100, 0x771100, 0x440000, 0x440011,
    0x440021, 0x440033, 0x440044, 0x330044, 0x210044, 0x110044, 0x000044, 0x001144,
    0x002144, 0x003344, 0x004444, 0x004433, 0x004421, 0x004411, 0x004400, 0x114400,
    0x214400, 0x334400, 0x444400, 0x443300, 0x442100, 0x441100, 0xffffff, 0x000000,
};

} // namespace

size_t lineBytesFor(uint32_t planes, uint32_t width) { return planes * planeBytes(width); }

size_t rowBytesFor(uint32_t bits, uint32_t width) {
    return (static_cast<size_t>(width) * bits + 7) / 8;
}

void mergePlanes(uint32_t planes, const uint8_t *line, uint32_t width, uint8_t *row) {
    if (planes == 8) merge8(line, width, row);
    else if (planes == 4) merge4<4>(line, width, row);
    else if (planes == 2) merge4<2>(line, width, row);
}

void buildPalette(uint32_t planes, Palette &palette) {
    switch (planes) {
    case 1:
        std::memcpy(palette.entries, kMono, sizeof kMono);
        palette.size = 2;
        break;
    case 2:
        std::memcpy(palette.entries, kMedium, sizeof kMedium);
        palette.size = 4;
        break;
    case 4:
        std::memcpy(palette.entries, kGem16, sizeof kGem16);
        palette.size = 16;
        break;
    case 8:
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t c = kAtari256[i];
            palette.entries[i] = rgb(static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c));
        }
        palette.size = 256;
        break;
    default:
        palette.size = 0;
        break;
    }
}

void buildGreyPalette(uint32_t planes, Palette &palette) {
    const uint32_t count = 1u << planes;
    for (uint32_t v = 0; v < count; ++v) {
        const auto level = static_cast<uint8_t>(255 - v * 255 / (count - 1));
        palette.entries[v] = rgb(level, level, level);
    }
    palette.size = count;
}

void buildMirroredGreyPalette(Palette &palette) {
    for (size_t i = 0; i < 256; ++i) palette.entries[i] = rgb(kMirroredGreys[i], kMirroredGreys[i], kMirroredGreys[i]);
    palette.size = 256;
}

void paletteFromXimg(const uint8_t *words, size_t count, Rgb *entries) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *w = words + 6 * i;
        entries[i] = rgb(ximgLevel(readBe16(w)), ximgLevel(readBe16(w + 2)), ximgLevel(readBe16(w + 4)));
    }
}

} // namespace gemimg
