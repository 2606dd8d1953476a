// The peer readers as oracles for files we write: ffmpeg for every depth,
// gemtopnm for one plane. Both must be installed (scripts/test installs
// them); a missing one makes the calls fail, never pass.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/samples.h"

namespace testing_support {

// The picture of a GEM file as ffmpeg's decoder shows it, RGB rows top
// first. False when ffmpeg fails or gives other than width * height pixels.
bool ffmpegRgb(const std::filesystem::path &file, int width, int height, Bytes &rgb);

// The PBM that gemtopnm makes of a one-plane GEM file.
bool gemtopnmPbm(const std::filesystem::path &file, Pbm &pbm);

// The samples listed in dir/MANIFEST.tsv (the shared folder or its
// a variants folder), with the folder they lie in.
struct SampleFile {
    std::filesystem::path path;
    Sample sample;
};
std::vector<SampleFile> samplesIn(const std::filesystem::path &dir);
// Every sample and variant (of both variants folders) with an expected
// picture.
std::vector<SampleFile> picturedSamples();

} // namespace testing_support
