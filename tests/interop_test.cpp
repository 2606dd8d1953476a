// Agreement with real files and with Debian's netpbm GEM tools.
#include <gtest/gtest.h>

#include <random>

#include "support/files.h"
#include "support/samples.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class RealFiles : public ::testing::TestWithParam<std::string> {};

// Every real file decodes to the picture its manifest expects, with a large
// read buffer and with one far smaller than a row.
TEST(RealFiles, DecodeToTheExpectedPictures) {
    const auto samples = readManifest();
    ASSERT_FALSE(samples.empty()) << "no sample folder at " << samplesDir() << " (../shared/gem-samples beside the source tree)";
    int checked = 0;
    for (const Sample &s : samples) {
        if (s.rgbSha256 == "-") continue;
        for (int32_t buffer : {65536, 7}) {
            LoadOptions opt;
            opt.readBufferSize = buffer;
            const LoadOutcome o = loadImage(samplesDir() / s.file, opt);
            ASSERT_EQ(o.loadResult, FLT_SUCCESS) << s.file;
            EXPECT_EQ(o.info.width, s.width) << s.file;
            EXPECT_EQ(o.info.height, s.height) << s.file;
            EXPECT_EQ(o.info.bitsPerPixel, s.planes) << s.file;
            EXPECT_EQ(sha256Hex(toRgb(o)), s.rgbSha256) << s.file << " (" << s.header << ", buffer " << buffer << ")";
        }
        ++checked;
    }
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
    std::printf("checked %d real files\n", checked);
}

bool haveNetpbm() { return haveCommand("pbmtogem") && haveCommand("gemtopnm"); }

// Clears the bits past the width that a PBM row leaves undefined.
Bytes maskedRows(const Bytes &rows, int width, int height) {
    Bytes out = rows;
    const size_t stride = (static_cast<size_t>(width) + 7) / 8;
    const auto mask = static_cast<uint8_t>(width % 8 ? 0xFF00 >> (width % 8) : 0xFF);
    for (int y = 0; y < height; ++y) out[y * stride + stride - 1] &= mask;
    return out;
}

TEST(Netpbm, FilesFromPbmtogemLoadToTheSamePixels) {
    if (!haveNetpbm()) GTEST_SKIP() << "netpbm (pbmtogem, gemtopnm) is not installed";
    ScratchDir dir;
    std::mt19937 rng(11);
    for (int width : {1, 7, 8, 9, 100, 511, 512, 1000, 1016}) {
        for (int height : {1, 2, 60}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
            const Pbm page = randomPage(rng, width, height);
            dir.write("in.pbm", encodePbm(page));
            ASSERT_EQ(run("pbmtogem " + dir.path("in.pbm").string() + " > " + dir.path("in.img").string() +
                          " 2>/dev/null"),
                      0);
            const LoadOutcome o = loadImage(dir.path("in.img"));
            ASSERT_EQ(o.loadResult, FLT_SUCCESS);
            ASSERT_EQ(o.info.width, width);
            ASSERT_EQ(o.rows.size(), static_cast<size_t>(height));
            EXPECT_EQ(maskedRows(joinRows(o), width, height), maskedRows(page.rows, width, height));
        }
    }
}

// Our rows equal what gemtopnm makes of the same one-plane files: the real
// plain samples and pbmtogem's output.
TEST(Netpbm, RowsEqualGemtopnm) {
    if (!haveNetpbm()) GTEST_SKIP() << "netpbm (pbmtogem, gemtopnm) is not installed";
    ScratchDir dir;
    std::vector<fs::path> files;
    for (const Sample &s : readManifest())
        if (s.planes == 1) files.push_back(samplesDir() / s.file);
    std::mt19937 rng(12);
    for (int i = 0; i < 4; ++i) {
        const Pbm page = randomPage(rng, 200 + 203 * i, 50);
        dir.write("p" + std::to_string(i) + ".pbm", encodePbm(page));
        const auto img = dir.path("p" + std::to_string(i) + ".img");
        ASSERT_EQ(run("pbmtogem " + dir.path("p" + std::to_string(i) + ".pbm").string() + " > " + img.string() +
                      " 2>/dev/null"),
                  0);
        files.push_back(img);
    }
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        ASSERT_EQ(run("gemtopnm " + file.string() + " > " + dir.path("out.pnm").string() + " 2>/dev/null"), 0);
        Pbm theirs;
        ASSERT_TRUE(decodePbm(readFile(dir.path("out.pnm")), theirs));
        const LoadOutcome ours = loadImage(file);
        ASSERT_EQ(ours.loadResult, FLT_SUCCESS);
        ASSERT_EQ(theirs.width, ours.info.width);
        ASSERT_EQ(theirs.height, ours.info.height);
        EXPECT_EQ(maskedRows(joinRows(ours), theirs.width, theirs.height),
                  maskedRows(theirs.rows, theirs.width, theirs.height));
    }
}

// gemtopnm reads every file we write back to the original picture, up to an
// A4 page at 600 dpi, long runs of equal bytes included.
TEST(Netpbm, GemtopnmReadsWhatWeWrite) {
    if (!haveNetpbm()) GTEST_SKIP() << "netpbm (pbmtogem, gemtopnm) is not installed";
    ScratchDir dir;
    std::mt19937 rng(13);
    for (int width : {1, 8, 9, 1016, 1024, 2041, 4095, 4960}) {
        for (bool invert : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (invert ? " inverted" : ""));
            const int height = 40;
            const Pbm page = randomPage(rng, width, height);
            SaveHost host;
            const size_t stride = (static_cast<size_t>(width) + 7) / 8;
            for (int y = 0; y < height; ++y) {
                Bytes row(page.rows.begin() + static_cast<long>(y * stride),
                          page.rows.begin() + static_cast<long>((y + 1) * stride));
                if (invert)
                    for (auto &v : row) v = static_cast<uint8_t>(~v);
                host.rows.push_back(row);
            }
            host.invert = invert;
            const auto img = dir.path("ours.img");
            ASSERT_EQ(saveWith(host, img, width, height), FLT_SUCCESS);
            ASSERT_EQ(run("gemtopnm " + img.string() + " > " + dir.path("out.pbm").string() + " 2>/dev/null"), 0);
            Pbm theirs;
            ASSERT_TRUE(decodePbm(readFile(dir.path("out.pbm")), theirs));
            ASSERT_EQ(theirs.width, width);
            ASSERT_EQ(theirs.height, height);
            EXPECT_EQ(maskedRows(theirs.rows, width, height), maskedRows(page.rows, width, height));
        }
    }
}

} // namespace
