// Scan-line decoder: turns the records of one scan line into its plane bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/reader/byte_source.h"

namespace gemimg {

struct LineDecode {
    int32_t code;    // FLT_SUCCESS, FLT_ROW_OVERRUN or FLT_FILE_TRUNCATED
    uint32_t copies; // rows this line stands for (a line repeat at its start), 1 or more
};

// Decodes records from in until line holds exactly lineBytes bytes. Nothing is
// stored at or past line + lineBytes. patternLength is the header's word.
LineDecode decodeLine(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes);

} // namespace gemimg
