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
constexpr std::array<uint8_t, 256> makeGreys() {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t mirrored = 0;
        for (uint32_t b = 0; b < 8; ++b) mirrored |= ((i >> b) & 1) << (7 - b);
        t[i] = static_cast<uint8_t>(255 - mirrored);
    }
    return t;
}

constexpr auto kGreys = makeGreys();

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
        for (size_t i = 0; i < 256; ++i) palette.entries[i] = rgb(kGreys[i], kGreys[i], kGreys[i]);
        palette.size = 256;
        break;
    default:
        palette.size = 0;
        break;
    }
}

void buildGreyPalette(Palette &palette) {
    for (uint32_t v = 0; v < 16; ++v) {
        const auto level = static_cast<uint8_t>(255 - 17 * v);
        palette.entries[v] = rgb(level, level, level);
    }
    palette.size = 16;
}

void paletteFromXimg(const uint8_t *words, size_t count, Rgb *entries) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *w = words + 6 * i;
        entries[i] = rgb(ximgLevel(readBe16(w)), ximgLevel(readBe16(w + 2)), ximgLevel(readBe16(w + 4)));
    }
}

} // namespace gemimg
