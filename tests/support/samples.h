// The real GEM files of the shared sample folder and their expected pictures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct Sample {
    std::string file;
    std::string header; // "plain" or "XIMG"
    int planes = 0;
    int width = 0;
    int height = 0;
    std::string rgbSha256; // "-" where no picture is expected
    std::string variant;   // the kind of file, in the variants folder's manifest
    std::filesystem::path folder; // the folder whose manifest lists it
};

// The sample folder: GEMIMG_SAMPLES_DIR from the environment, else the
// build's default (../shared/gem-samples beside the source tree). Empty when
// it does not exist.
std::filesystem::path samplesDir();
// Its manifest; a missing folder fails the test that asks.
std::vector<Sample> readManifest();

// The rarer kinds in the sample folder's variants/; empty when it does not
// exist.
std::filesystem::path variantsDir();
// The manifest of a folder of samples; empty when it has none.
std::vector<Sample> readManifest(const std::filesystem::path &folder);

// The folders of the rarer kinds that exist: variants/ and variants-new/.
std::vector<std::filesystem::path> variantFolders();
// Every file of those folders' manifests, in folder and manifest order.
std::vector<Sample> readVariants();

} // namespace testing_support
