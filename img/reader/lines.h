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
    uint32_t patternLength = 0;
    size_t lineBytes = 0;    // every plane of one scan line
    uint8_t *line = nullptr; // lineBytes, owned by the caller
    uint32_t repeats = 0;    // further rows the line in `line` stands for
};

inline LineReader makeLineReader(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes) {
    LineReader r;
    r.in = &in;
    r.patternLength = patternLength;
    r.line = line;
    r.lineBytes = lineBytes;
    return r;
}

// Makes `line` hold the planes of the next row. Anything but ok leaves the
// line's contents undefined.
inline ReadStatus nextLine(LineReader &r) {
    if (r.repeats > 0) {
        --r.repeats;
        return ReadStatus::ok;
    }
    const LineDecode d = decodeLine(*r.in, r.patternLength, r.line, r.lineBytes);
    r.repeats = d.status == ReadStatus::ok ? d.copies - 1 : 0;
    return d.status;
}

} // namespace gemimg
