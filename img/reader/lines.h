// The scan lines of an image, one row at a time: a line repeat hands out the
// same line again for each row it stands for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/reader/byte_source.h"
#include "img/reader/decoder.h"

namespace gemimg {

struct LineReader {
    ByteSource *in = nullptr;
    LineShape shape;
    uint8_t *line = nullptr; // shape.lineBytes(), owned by the caller
    uint32_t repeats = 0;    // further rows the line in `line` stands for
    Carry carry;             // of records that run on (shape.runsOn)
};

inline LineReader makeLineReader(ByteSource &in, const LineShape &shape, uint8_t *line) {
    LineReader r;
    r.in = &in;
    r.shape = shape;
    r.line = line;
    return r;
}

// Makes `line` hold the planes of the next row. Anything but ok leaves the
// line's contents undefined. For records that run on, `line` must hold
// zeros before the first row.
inline ReadStatus nextLine(LineReader &r) {
    if (r.repeats > 0) {
        --r.repeats;
        return ReadStatus::ok;
    }
    const LineDecode d =
        r.shape.runsOn ? decodeRunningLine(*r.in, r.shape, r.carry, r.line) : decodeLine(*r.in, r.shape, r.line);
    r.repeats = d.status == ReadStatus::ok ? d.copies - 1 : 0;
    return d.status;
}

} // namespace gemimg
