// Seed inputs for the fuzz targets and the regression replay: small valid
// images of every plane count and record kind, and the bad inputs a filter
// must survive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks/inputs.h"

namespace gemimg_checks {

struct Seed {
    std::string name;
    Bytes data;
};

// Header words: version 1, then these, pixel size 85 microns; headers longer
// than 8 words are filled with zero words.
Bytes gemHeader(uint16_t words, uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height);
// An XIMG header for planes with 2^planes (r, g, b) triples from rgb(i, c).
Bytes ximgHeader(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height,
                 uint16_t (*rgb)(int entry, int component));

// An XIMG header without a palette (11 words) for 8, 16, 24 or 32 planes.
Bytes bareXimgHeader(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height);

struct ImageFile {
    std::string name;
    Bytes bytes;
};

// One header of every kind (an image of 8 × 1 pixels), with the header
// lengths one word off that no kind accepts for it.
struct KindHeader {
    std::string name;
    Bytes header;
    std::vector<uint16_t> refusedLengths;
};
std::vector<KindHeader> everyKindHeaders();

// Valid images, every byte of them needed: any shorter prefix cannot load.
std::vector<ImageFile> validImages();
// Inputs a filter must refuse or survive.
std::vector<ImageFile> badImages();

// fuzz_load inputs: the images above with a few settings each.
std::vector<Seed> loadSeeds();
// fuzz_roundtrip inputs.
std::vector<Seed> roundtripSeeds();

} // namespace gemimg_checks
