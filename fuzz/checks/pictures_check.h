// The checks behind fuzz_pictures: a one-plane picture built from a few
// bytes (its kind, width, height and a seed), so that a short input makes a
// big picture, saved with fltSave through the kernel and loaded back (the
// round-trip checks), then read by libgemimg from memory and from a stream,
// and encoded by libgemimg and read back: every way, the picture's bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/filter_api.h"
#include "checks/inputs.h"

namespace gemimg_checks {

// Input: byte 0 the row kind (bits 0-2, taken modulo the kinds; 7 gives
// each row a kind of its own), inverted rows (bit 3), bottom row first (bit
// 4); bytes 1-2 the width (0 to 65535), bytes 3-4 the height (kept to at
// most 2^22 pixels), bytes 5-8 the seed, bytes 9-10 the read size less one
// (for the load and the stream); any bytes after them give the row kinds,
// row after row, taken again and again. Shorter inputs are zero-padded.
inline constexpr size_t kPictureInputBytes = 11;
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 22;

SaveImage pictureFromInput(const uint8_t *data, size_t size);
std::string checkPicture(const FilterApi &filter, const SaveImage &image);
std::string checkPictureInput(const FilterApi &filter, const uint8_t *data, size_t size);

struct PictureSeed {
    std::string name;
    Bytes data;
};

// Inputs of every kind, narrow and up to 65535 pixels wide.
std::vector<PictureSeed> pictureSeeds();

} // namespace gemimg_checks
