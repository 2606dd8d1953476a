// The encoder's fuzz checks without libFuzzer: every seed, any saved
// finding (in encode/), and a sweep of made-up pictures of every depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "checks/encode_check.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace gemimg_checks;

namespace {

TEST(EncodeReplay, SeedsAndSavedFindings) {
    const std::vector<EncodeSeed> seeds = encodeSeeds();
    ASSERT_GE(seeds.size(), 18u);
    for (const EncodeSeed &s : seeds) EXPECT_EQ(checkEncodeInput(s.data.data(), s.data.size()), "") << s.name;
    std::vector<fs::path> saved;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fs::path(GEMIMG_REGRESSION_DIR) / "encode", ec))
        if (e.is_regular_file()) saved.push_back(e.path());
    std::sort(saved.begin(), saved.end());
    for (const fs::path &f : saved) {
        const testing_support::Bytes in = testing_support::readFile(f);
        EXPECT_EQ(checkEncodeInput(in.data(), in.size()), "") << f;
    }
}

// Pictures of every depth and many widths, from bytes of a few kinds: runs,
// short patterns and noise.
TEST(EncodeReplay, MadeUpPicturesOfEveryDepth) {
    std::mt19937 rng(17);
    for (int t = 0; t < 3000; ++t) {
        std::vector<uint8_t> in = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng() % 3),
                                   static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        const size_t body = 1 + rng() % 400;
        while (in.size() < 5 + body) {
            const uint8_t v = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : (rng() & 1) * 0xFF);
            const size_t len = 1 + rng() % 40;
            for (size_t i = 0; i < len; ++i) in.push_back(rng() % 5 == 0 ? static_cast<uint8_t>(rng()) : v);
        }
        ASSERT_EQ(checkEncodeInput(in.data(), in.size()), "") << "input " << t;
    }
}

} // namespace
