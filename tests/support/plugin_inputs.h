// What the plug-in tests share: the samples of both manifests, what the codec
// makes of a file, files that are not GEM images, and commands run with
// their output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"

namespace testing_support {

struct SampleCase {
    std::string name;          // a test name: the file's, letters, digits and _ only
    std::filesystem::path file;
    std::string rgbSha256;     // "-" where the manifest gives no picture
    std::string variant;       // the variants manifest's kind; empty for the main folder
};

// Every sample of the main folder and of variants/ and variants-new/, in
// manifest order.
std::vector<SampleCase> allSamples();
std::string sampleName(const testing::TestParamInfo<SampleCase> &info);
void PrintTo(const SampleCase &s, std::ostream *os);

// What the codec itself makes of the bytes, as RGB.
struct CodecPicture {
    int result = 0;   // of gemimg_get_info, else of gemimg_decode_image
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rows = 0; // rows decoded completely
    uint32_t planes = 0;
    uint32_t bitsPerPixel = 0; // of the codec's native rows: 1, 4, 8 or 24
    uint32_t xDpi = 0;
    uint32_t yDpi = 0;
    Bytes rgb;
};
CodecPicture codecDecode(const Bytes &bytes);

// The distinct colours of RGB pixels, each as 0xRRGGBB.
std::set<uint32_t> coloursOf(const Bytes &rgb);
// The fewest planes of a palette picture (1, 2, 4 or 8) that hold this many
// colours.
uint32_t fewestPlanes(size_t colours);

// Files that hold no GEM image, each under a name: an ext2 file system, a
// FAT one, an MBR partition table, zeros, and random bytes.
struct NotGem {
    std::string name;
    Bytes bytes;
};
std::vector<NotGem> diskImagesAndNoise();
// DEGAS pictures (.PI1-.PI3, and the compressed .PC1-.PC3 of DEGAS Elite):
// a resolution word, then 16 ST palette words; their first words look like
// a version and a header length.
std::vector<NotGem> degasPictures();

// Header words near a GEM header but not one.
struct HeaderCase {
    std::string name;
    Bytes bytes;
};
std::vector<HeaderCase> nearMisses();

// What every magic written for other programs (the MIME entry, the
// loader's signature, the file(1) rules, the plug-ins' magics) is checked
// on: the samples and variants, which it claims, and the near-misses, disk
// images, noise and DEGAS pictures, which it does not.
struct MagicInput {
    std::string name;
    Bytes bytes;
    bool gem = false; // a sample or variant
};
std::vector<MagicInput> magicInputs();

// A magic's verdict on each of magicInputs() (true: the magic claims the
// bytes) against gemimg_probe on the same bytes: it claims the samples and
// variants, which the probe reads or calls unsupported, and nothing else;
// it never claims what the probe calls no GEM image.
void checkMagicAgainstProbe(const std::vector<MagicInput> &inputs, const std::vector<bool> &claimed);

// Runs a shell command; its exit status and standard output.
struct Output {
    int status = -1;
    std::string text;
};
Output capture(const std::string &command);
std::string quote(const std::filesystem::path &path);

} // namespace testing_support
