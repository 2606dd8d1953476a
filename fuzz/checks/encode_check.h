// The checks every encoding through gemimg_encode_image must pass: whatever
// picture it is given, it succeeds; the file's records, read by a reference
// reader written from the format alone (each plane's records ending at the
// plane's end, line repeats at a line's start), give back the picture; our
// decoder agrees wherever it reads the depth; and the file is no longer than
// literals alone would make it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gemimg_checks {

// Input: byte 0 picks the depth (bits 0-2: 1 plain, 1 XIMG, 2, 4, 8, 24),
// line repeats off (bit 3) and rows in fours of equal ones (bit 4); bytes 1
// and 2 the width (1 to 600), byte 3 the height (1 to 48), byte 4 the
// palette size; the rest, taken again and again, the palette and the
// pixels. Returns an empty string when every check holds, else what went
// wrong.
std::string checkEncodeInput(const uint8_t *data, size_t size);

struct EncodeSeed {
    std::string name;
    std::vector<uint8_t> data;
};

// Inputs of every depth, with and without line repeats.
std::vector<EncodeSeed> encodeSeeds();

} // namespace gemimg_checks
