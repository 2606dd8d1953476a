// The header of a GEM image: which kinds of header there are, how the first
// bytes of a file are told apart, and how the header is taken from a source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/format.h"
#include "img/reader/byte_source.h"

namespace gemimg {

// Bytes that tell every kind of header apart: the 8 words, the XIMG
// signature and its colour-model word.
inline constexpr size_t kProbeBytes = 22;
// Fewer than this many bytes is a short header. A plain header is all an
// image of no rows holds, and a tiny image may have fewer than 4 bytes of
// rows, so the 8 words are enough.
inline constexpr size_t kProbeMinimum = 16;

// The longest header that a GEM file is taken to have: beyond it, the words
// are not a GEM header.
inline constexpr uint16_t kMaxHeaderWords = 0x0FFF;

enum class Kind : uint8_t { plain, plainGrey, ximg, hyperpaint, sttt, timg, ventura };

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
    uint32_t bitsPerPixel = 0; // of the rows a reader delivers

    size_t headerBytes() const { return 2 * size_t{headerWords}; }
};

// Classifies the first `size` bytes of a file (size >= kProbeMinimum; an
// XIMG header needs kProbeBytes) and, for an image or an unsupported GEM
// header, fills out with its words.
Verdict classifyHeader(const uint8_t *bytes, size_t size, Header &out);

// True when the `size` bytes a file holds (fewer than a whole header) agree
// with the start of a GEM header: the file may be one, cut short.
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

// The palette of an image of this header: the one its header carries, else
// the fixed one for its kind and planes.
void headerPalette(const Header &header, const uint8_t *bytes, size_t size, Palette &palette);

} // namespace gemimg
