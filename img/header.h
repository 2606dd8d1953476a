// The header of a GEM image: which kinds of header there are, how the first
// bytes of a file are told apart, and how the header is taken from a source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/format.h"
#include "img/reader/byte_source.h"
#include "img/reader/decoder.h"

namespace gemimg {

// Bytes that tell every kind of header apart: the 8 words, then the words
// a kind adds, up to the end of an STTT header's palette (the longest any
// rule looks at).
inline constexpr size_t kProbeBytes = 54;
// Fewer than this many bytes is a short header. A plain header is all an
// image of no rows holds, and a tiny image may have fewer than 4 bytes of
// rows, so the 8 words are enough.
inline constexpr size_t kProbeMinimum = 16;

enum class Kind : uint8_t { plain, plainGrey, ximg, hyperpaint, sttt, timg, ventura };

// How the decoded scan line of a kind holds its pixels: bit planes of
// palette indexes, or one of the true-colour layouts.
enum class Pixels : uint8_t {
    indexed,  // planar indexes, plane p giving bit p
    rgb565,   // chunky, one big-endian word a pixel: 5 bits red, 6 green, 5 blue
    rgb24,    // chunky red, green, blue bytes
    xrgb32,   // chunky bytes 0, red, green, blue; the first ignored
    planes15, // 15 bit planes: planes 0-4 red, 5-9 green, 10-14 blue, lowest bit first
    bgr24,    // chunky blue, green, red bytes (Ventura)
};

// What the first bytes of a file are.
enum class Verdict : uint8_t {
    image,       // a GEM image of a kind this library reads
    unsupported, // the words of a GEM header, but of no kind it reads
    notGem,      // not a GEM image
};

struct Header {
    Kind kind = Kind::plain;
    uint16_t version = 0;
    uint16_t headerWords = 0;
    uint16_t planes = 0;
    uint16_t patternLength = 0;
    uint16_t pixelWidth = 0;  // microns
    uint16_t pixelHeight = 0; // microns
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t bitsPerPixel = 0; // of the rows a reader delivers: 1, 4, 8, or 24 for true colour

    size_t headerBytes() const { return 2 * size_t{headerWords}; }
};

// True colour arrives as 24 bits a pixel.
inline constexpr uint32_t kTrueColourBits = 24;

// Classifies the first `size` bytes of a file (size >= kProbeMinimum; a
// kind whose rule looks past them is not recognised) and, for an image or
// an unsupported GEM header, fills out with its words.
//
// The kinds, each by its own rule (version 1 or 2 unless said otherwise):
//   plain       8 or 9 words, 1, 2, 4 or 8 planes
//   plainGrey   9 words, 4 planes, word 8 = 1: grey levels
//   ventura     9 words, 1 plane, pattern length 3, word 8 = 3: true colour
//   ximg        "XIMG" at byte 16 and colour model 0: 11 + 3 * 2^planes words
//               with a palette for 1, 2, 4 and 8 planes, or 11 words without
//               one for 8, 16, 24 and 32 planes
//   hyperpaint  25 words, 1, 2 or 4 planes, word 8 = 0x0080, then 16 ST
//               palette words
//   sttt        27 words, 4 planes, "STTT" at byte 16, word 10 = 16 colours,
//               then 16 ST palette words
//   timg        version 3, 14 words, 15 planes, "TIMG" at byte 16, then the
//               words 3, 5, 5, 5
// Any other header whose high bytes of version, length and planes are 0 and
// whose length is 8 words or more is unsupported; anything else is notGem.
Verdict classifyHeader(const uint8_t *bytes, size_t size, Header &out);

// How the pixels of a header's kind lie in a decoded scan line.
Pixels pixelsOf(const Header &header);

// The shape of one decoded scan line of an image of this header. A 24-plane
// line is 3 * (width rounded up to 16) bytes long or, where that differs,
// 3 * (width rounded up to 8): the LineReader decides which for each file.
LineShape lineShapeOf(const Header &header);

// True when the `size` bytes a file holds (fewer than its whole header)
// agree with the start of a GEM header: some bytes after them make a header
// that classifyHeader takes for an image or an unsupported GEM header. False
// once the bytes that decide have arrived and rule that out.
bool mayStartHeader(const uint8_t *bytes, size_t size);

// The header as taken from a source.
struct HeaderPrefix {
    uint8_t bytes[kHeaderPrefixBytes];
    size_t size = 0;        // bytes taken into `bytes`
    size_t headerBytes = 0; // 2 * the header-length word, once 4 bytes are in
};

// Takes the header from in, which stands at the start of the file: its first
// min(header length, kHeaderPrefixBytes) bytes, at least the 8 words, into
// prefix, and skips the rest. ok leaves in at the first scan line. On an
// early end, prefix holds what the file held. A header length below 8 words
// takes the 8 words only; the caller refuses it.
ReadStatus takeHeader(ByteSource &in, HeaderPrefix &prefix);

// The palette that an XIMG header for `planes` planes carries in the first
// `size` bytes of a file: true, with 2^planes entries in palette, when the
// header is that long, carries the signature and colour model 0 and its
// palette lies inside those bytes.
bool ximgPalette(const uint8_t *bytes, size_t size, uint32_t planes, Palette &palette);

// The 16 Atari ST palette words (0x0RGB) at `words` as colours: 3 bits a
// channel widened as v * 255 / 7, rounded; or, when any word has one of the
// bits 0x888 set, the STE's 4 bits a channel (0x8 the lowest bit) widened
// as v * 17. count <= 16 entries are filled.
void paletteFromSt(const uint8_t *words, size_t count, Rgb *entries);

// The colours of 8 planes under a plain header (8 or 9 words, no palette).
enum class PlainEightPlanes : uint8_t {
    atari,        // the Atari 256-colour default palette, as the codec draws them
    mirroredGrey, // 255 minus the value with its bits mirrored, as the filter does
};

// The palette of an image of this header (first `size` bytes of the file):
// the one its header carries, else the fixed one for its kind and planes;
// none (size 0) for true colour. An XIMG header of 11 words for 8 planes
// carries no palette and gets 256 greys, 0 white and 255 black.
void headerPalette(const Header &header, const uint8_t *bytes, size_t size, PlainEightPlanes plain8,
                   Palette &palette);

} // namespace gemimg
