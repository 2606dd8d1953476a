// Scan-line decoder: turns the records of one scan line into its plane bytes.
//
// A scan line is written plane by plane, and so it is decoded: each plane
// is its own run of records. A record that would run past the end of its
// plane is cut there, the excess dropped, and the next record starts the
// next plane. A line repeat (00 00 FF n) counts only at the start of the
// first plane; anywhere else its four bytes store nothing.
//
// TIMG files are written otherwise: their records run on over the planes
// and into the next line, a literal run of 0 bytes stands for 256, and
// 00 00 n (n other than FF) leaves the next n + 1 bytes as the line above
// had them. decodeRunningLine reads them so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/reader/byte_source.h"

namespace gemimg {

// What one decoded scan line looks like.
struct LineShape {
    uint32_t patternLength = 0; // the header's word
    uint32_t planes = 1;        // parts decoded on their own: bit planes, or 1 for a chunky line
    size_t planeBytes = 0;      // bytes of each part
    size_t narrowPlaneBytes = 0; // a 24-plane line's other possible length (shorter), 0 for none
    uint32_t unit = 1;          // bytes a solid or literal run counts in (3 for Ventura's pixels)
    bool runsOn = false;        // records run on into the next plane and line (TIMG)

    size_t lineBytes() const { return size_t{planes} * planeBytes; }
};

struct LineDecode {
    ReadStatus status; // ok, or how the input ended before the line did
    uint32_t copies;   // rows this line stands for (a line repeat at its start), 1 or more
};

// Decodes records from in until line holds shape.lineBytes() bytes. Nothing
// is stored at or past line + shape.lineBytes().
LineDecode decodeLine(ByteSource &in, const LineShape &shape, uint8_t *line);

// Decodes the rest of a line whose first `from` bytes (from <= its bytes) the
// line already holds, records having ended exactly there; copies is what a
// line repeat at its start made of it (1 for none). Nothing at or past line +
// shape.lineBytes() is stored.
LineDecode decodeLineFrom(ByteSource &in, const LineShape &shape, uint8_t *line, size_t from, uint32_t copies);

// Bytes that a solid, literal or pattern run of these first two bytes gives
// (its count, in units of `unit` bytes for solid and literal runs).
size_t recordBytes(uint8_t code, uint8_t count, uint32_t patternLength, uint32_t unit);

// Takes the rest of a solid, literal or pattern run whose first bytes
// (code, and count unless it is a solid run) are already taken, storing the
// first min(its bytes, room) of them at out and dropping the rest; stored
// says how many.
ReadStatus takeRecordBody(ByteSource &in, uint8_t code, uint8_t count, uint32_t patternLength, uint32_t unit,
                          uint8_t *out, size_t room, size_t &stored);

// What a record that ran on past the end of a line has still to give to the
// next one.
struct Carry {
    enum class Run : uint8_t { none, solid, literal, pattern, keep };
    // Patterns up to this long run on; the rest of a longer one is dropped at
    // the end of the line.
    static constexpr size_t kPatternBytes = 64;

    Run run = Run::none;
    size_t left = 0;     // bytes still to give
    uint8_t value = 0;   // of a solid run
    uint32_t phase = 0;  // of a pattern run: the pattern byte that comes next
    uint8_t pattern[kPatternBytes] = {};
};

// Decodes the next line of records that run on (shape.runsOn), starting with
// what carry holds. line must hold the line before it (zeros before the
// first), which the records may keep.
LineDecode decodeRunningLine(ByteSource &in, const LineShape &shape, Carry &carry, uint8_t *line);

} // namespace gemimg
