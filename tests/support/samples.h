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
};

// The sample folder: GEMIMG_SAMPLES_DIR from the environment, else the
// build's default (../shared/gem-samples beside the source tree). Empty when
// it does not exist.
std::filesystem::path samplesDir();
// Its manifest; a missing folder fails the test that asks.
std::vector<Sample> readManifest();

} // namespace testing_support
