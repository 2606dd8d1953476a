// Scan-line decoder: turns the records of one scan line into its plane bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/reader/byte_source.h"

namespace gemimg {

struct LineDecode {
    ReadStatus status; // ok, overrun, or how the input ended before the line did
    uint32_t copies;   // rows this line stands for (a line repeat at its start), 1 or more
};

// Decodes records from in until line holds exactly lineBytes bytes. Nothing is
// stored at or past line + lineBytes. patternLength is the header's word.
LineDecode decodeLine(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes);

} // namespace gemimg
