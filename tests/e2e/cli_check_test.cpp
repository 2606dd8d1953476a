// The fuzz_cli check replayed without libFuzzer: every seed (GEM, PNG and netpbm files of every kind, pictures
// without pixels, truncations) to every output format, and the real sample
// files, converted and read back to the picture they hold.
#include <gtest/gtest.h>

#include "fuzz/cli_check.h"
#include "fuzz/cli_seeds.h"
#include "support/samples.h"
#include "tool.h"

namespace {

TEST(CliCheck, EverySeedConvertsAndReadsBack) {
    const auto seeds = cli_check::cliSeeds(SAMPLES_SOURCE_DIR);
    ASSERT_GT(seeds.size(), 300u);
    for (const auto &seed : seeds)
        EXPECT_EQ(cli_check::checkConversion(seed.input.data(), seed.input.size()), "") << seed.name;
}

TEST(CliCheck, RealSamplesConvertAndReadBack) {
    const auto dir = testing_support::samplesDir();
    ASSERT_FALSE(dir.empty()) << "no sample folder at " << GEMIMG_SAMPLES_DIR;
    size_t files = 0;
    for (const auto &f : cli_check::seedFiles(dir.string())) {
        if (f.name.rfind("sample-", 0) != 0) continue;
        ++files;
        for (const char *to : cli_check::kCheckFormats) {
            const auto input = cli_check::checkInput(f.format, to, f.bytes, f.bytes.size() % 2 == 0, 45);
            EXPECT_EQ(cli_check::checkConversion(input.data(), input.size()), "") << f.name << " to " << to;
        }
        // PNG of the picture's own palette too (the one-plane bit).
        const auto kept = cli_check::checkInput(f.format, "png", f.bytes, false, 50, true);
        EXPECT_EQ(cli_check::checkConversion(kept.data(), kept.size()), "") << f.name << " to png, its own palette";
    }
    EXPECT_GT(files, 20u);
}

// Cut short anywhere, every kind of input is refused with a message or
// converts to what it holds; a GEM file salvaged (--partial) to what its
// complete rows hold, white below.
TEST(CliCheck, EveryTruncation) {
    for (const auto &f : cli_check::seedFiles()) {
        if (f.name.find("interlaced") != std::string::npos) continue; // decoded whole: one case is enough
        for (const bool partial : {false, true}) {
            if (partial && f.format != "img") continue;
            for (size_t cut = 0; cut < f.bytes.size(); cut += 1 + f.bytes.size() / 64) {
                const std::vector<uint8_t> part(f.bytes.begin(), f.bytes.begin() + static_cast<long>(cut));
                for (const char *to : {"img", "png", "pam"}) {
                    const auto input = cli_check::checkInput(f.format, to, part, false, 50, false, partial);
                    EXPECT_EQ(cli_check::checkConversion(input.data(), input.size()), "")
                        << f.name << " cut at " << cut << " to " << to << (partial ? " (--partial)" : "");
                }
            }
        }
    }
}

} // namespace
