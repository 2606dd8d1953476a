// Every input that once made a fuzz target fail, every seed, and every real
// sample file pass the fuzz targets' checks through the real module.

#include <gtest/gtest.h>

#include <algorithm>

#include "gemimg/codec.h"

#include "checks/codec_check.h"
#include "checks/load_check.h"
#include "checks/roundtrip_check.h"
#include "checks/seeds.h"
#include "support/files.h"
#include "replay_support.h"
#include "support/samples.h"

namespace fs = std::filesystem;
using namespace gemimg_checks;

namespace {

// Inputs that once made a fuzz target fail, saved by target: load/,
// roundtrip/ and codec/.
TEST(Replay, SavedFuzzFindings) {
    size_t replayed = 0;
    for (const fs::path &f : savedInputs("load")) {
        const Bytes in = testing_support::readFile(f);
        EXPECT_EQ(checkLoadInput(module(), in.data(), in.size()), "") << f;
        ++replayed;
    }
    for (const fs::path &f : savedInputs("roundtrip")) {
        const Bytes in = testing_support::readFile(f);
        EXPECT_EQ(checkRoundtripInput(module(), in.data(), in.size()), "") << f;
        ++replayed;
    }
    for (const fs::path &f : savedInputs("codec")) {
        const Bytes in = testing_support::readFile(f);
        EXPECT_EQ(checkCodecInput(in.data(), in.size()), "") << f;
        ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "the saved findings are missing from " << GEMIMG_REGRESSION_DIR;
}

TEST(Replay, LoadSeeds) {
    const std::vector<Seed> seeds = loadSeeds();
    ASSERT_GT(seeds.size(), 100u);
    for (const Seed &s : seeds) EXPECT_EQ(checkLoadInput(module(), s.data.data(), s.data.size()), "") << s.name;
}

TEST(Replay, RoundtripSeeds) {
    for (const Seed &s : roundtripSeeds())
        EXPECT_EQ(checkRoundtripInput(module(), s.data.data(), s.data.size()), "") << s.name;
}

// The C API's checks over every seed image and every sample, from streams
// of one byte and of 61, in each pixel format.
TEST(Replay, CodecChecks) {
    std::vector<ImageFile> files = validImages();
    const std::vector<ImageFile> bad = badImages();
    files.insert(files.end(), bad.begin(), bad.end());
    const fs::path dir = testing_support::samplesDir();
    ASSERT_FALSE(dir.empty()) << "the shared sample folder is missing";
    for (const testing_support::Sample &s : testing_support::readManifest())
        files.push_back({s.file, testing_support::readFile(dir / s.file)});
    for (const ImageFile &f : files)
        for (size_t step : {size_t{1}, size_t{61}})
            for (int fmt : {GEMIMG_FMT_RGB8, GEMIMG_FMT_RGBA8, GEMIMG_FMT_NATIVE})
                EXPECT_EQ(checkCodec(f.bytes.data(), f.bytes.size(), step, fmt), "") << f.name << " step " << step;
}

// Real files through buffers of one byte, of a header's worth, of a size no
// record boundary favours, and of the default, into bitmaps of other widths.
TEST(Replay, SampleFilesWithEveryBuffer) {
    const fs::path dir = testing_support::samplesDir();
    ASSERT_FALSE(dir.empty()) << "no sample folder (../shared/gem-samples beside the source tree)";
    // The rarer kinds too, damaged copies included.
    std::vector<std::pair<fs::path, testing_support::Sample>> files;
    for (const testing_support::Sample &s : testing_support::readManifest(dir)) files.push_back({dir, s});
    for (const testing_support::Sample &s : testing_support::readVariants()) files.push_back({s.folder, s});
    for (const auto &[folder, s] : files) {
        const Bytes file = testing_support::readFile(folder / s.file);
        for (int32_t size : {1, 16, 61, 4096}) {
            LoadSettings settings;
            settings.readBufferSize = size;
            settings.bitmapBits = 32;
            settings.widthRule = static_cast<uint8_t>(size % 8);
            EXPECT_EQ(checkLoad(module(), file.data(), file.size(), settings), "") << s.file << ", buffer " << size;
        }
    }
}

} // namespace
