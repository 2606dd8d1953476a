// fuzz_pictures' checks without libFuzzer, through the real module: every
// seed (up to 65535 pixels wide) and any saved finding (in pictures/).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "checks/pictures_check.h"
#include "support/files.h"
#include "replay_support.h"

namespace fs = std::filesystem;
using namespace gemimg_checks;

namespace {

TEST(PicturesReplay, SeedsAndSavedFindings) {
    const std::vector<PictureSeed> seeds = pictureSeeds();
    ASSERT_GE(seeds.size(), 12u);
    for (const PictureSeed &s : seeds) EXPECT_EQ(checkPictureInput(module(), s.data.data(), s.data.size()), "") << s.name;
    for (const fs::path &f : savedInputs("pictures")) {
        const testing_support::Bytes in = testing_support::readFile(f);
        EXPECT_EQ(checkPictureInput(module(), in.data(), in.size()), "") << f;
    }
}

// A 12-byte input makes a noisy picture 60,000 pixels wide, as wide as the
// input says, and 69 rows high (the most the pixel limit lets it be).
TEST(PicturesReplay, AFewBytesMakeABigPicture) {
    const uint8_t in[12] = {0x00, 0xEA, 0x60, 0x00, 0x45, 1, 2, 3, 4, 0x0F, 0xFF, 0x00};
    const SaveImage image = pictureFromInput(in, sizeof in);
    EXPECT_EQ(image.width, 60000);
    EXPECT_EQ(image.height, static_cast<int32_t>(kMaxPicturePixels / 60000));
    ASSERT_FALSE(image.rows.empty());
    EXPECT_EQ(image.rows[0].size(), 7500u);
    EXPECT_EQ(checkPicture(module(), image), "");
}

} // namespace
