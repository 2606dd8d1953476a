// Every shared sample through the filter DLL: probed, loaded to its manifest
// picture, and saved and loaded back; and why the files must be opened in
// binary mode.
#include <gtest/gtest.h>

#include <cstring>

#include "support/host.h"
#include "support/samples.h"
#include "tavcore/tavcore.h"

using namespace windows_tests;
using testing_support::readManifest;
using testing_support::Sample;
using testing_support::samplesDir;

namespace {

std::string samplePath(const Sample &s) { return (samplesDir() / s.file).string(); }

class Samples : public ::testing::Test {
protected:
    void SetUp() override {
        samples = readManifest();
        ASSERT_FALSE(samples.empty()) << "no sample folder (set GEMIMG_SAMPLES_DIR to ../shared/gem-samples)";
        tavResetControls();
    }
    void TearDown() override {
        EXPECT_EQ(tavLiveAllocations(), 0) << "a buffer leaked";
        EXPECT_EQ(tavLiveHandles(), 0) << "a handle leaked";
    }
    std::vector<Sample> samples;
};

TEST_F(Samples, ProbeDescribesEveryOne) {
    for (const Sample &s : samples) {
        SCOPED_TRACE(s.file);
        const std::string path = samplePath(s);
        const int32_t h = tavOpen(path.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
        ASSERT_GE(h, 0);
        FileInfoRecord info{};
        ProbeRecord probe{0, h, &info};
        EXPECT_EQ(filter().info(&probe), FLT_SUCCESS);
        tavClose(h);
        EXPECT_EQ(info.formatId, IMG_FORMAT_ID);
        EXPECT_EQ(info.width, s.width);
        EXPECT_EQ(info.height, s.height);
        EXPECT_EQ(info.bitsPerPixel, s.planes);
        EXPECT_EQ(info.sizeBytes, (s.planes * s.width + 31) / 32 * 4 * s.height);
        EXPECT_STREQ(info.compression, "Run Length");
    }
}

// With a read buffer larger than any file and with one smaller than a row.
TEST_F(Samples, LoadGivesEveryManifestPicture) {
    int checked = 0;
    for (const Sample &s : samples) {
        if (s.rgbSha256 == "-") continue;
        for (int32_t buffer : {65536, 7}) {
            SCOPED_TRACE(s.file + ", buffer " + std::to_string(buffer));
            const LoadOutcome o = loadImage(samplePath(s), LoadOptions{buffer});
            ASSERT_EQ(o.loadResult, FLT_SUCCESS);
            ASSERT_EQ(o.rows.size(), static_cast<size_t>(s.height));
            EXPECT_EQ(o.bitmap.colorCount, 1 << s.planes);
            EXPECT_EQ(sha256Hex(toRgb(o)), s.rgbSha256);
        }
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(samples.size())) << "samples without an expected picture";
}

// The picture as one-bit rows: the rows themselves for one plane, else a set
// bit for every dark pixel.
std::vector<Bytes> oneBitRows(const LoadOutcome &o) {
    if (o.info.bitsPerPixel == 1) return rowBytes(o);
    const Bytes rgb = toRgb(o);
    const auto width = static_cast<size_t>(o.info.width);
    std::vector<Bytes> rows;
    for (size_t y = 0; y < o.rows.size(); ++y) {
        Bytes row((width + 7) / 8, 0);
        for (size_t x = 0; x < width; ++x) {
            const uint8_t *p = &rgb[(y * width + x) * 3];
            if (p[0] + p[1] + p[2] < 384) row[x / 8] |= static_cast<uint8_t>(0x80 >> x % 8);
        }
        rows.push_back(row);
    }
    return rows;
}

// Each sample, as one plane, saved top row first and (from a bottom-first
// bitmap) bottom row first: both files are the same, and load back to the
// rows saved; a one-plane sample comes back as its manifest picture.
TEST_F(Samples, SaveWritesEveryOneAsOnePlane) {
    ScratchDir dir;
    for (const Sample &s : samples) {
        SCOPED_TRACE(s.file);
        const LoadOutcome original = loadImage(samplePath(s), LoadOptions{65536});
        ASSERT_EQ(original.loadResult, FLT_SUCCESS);
        const std::vector<Bytes> rows = oneBitRows(original);

        SaveHost top;
        top.rows = rows;
        const std::string topFile = dir.path("top.img").string();
        ASSERT_EQ(saveWith(top, topFile, s.width, s.height, TOP_FIRST, original.info.xResolution), FLT_SUCCESS);
        EXPECT_EQ(top.prepares, 1);
        EXPECT_EQ(top.releases, 1);

        SaveHost bottom;
        bottom.rows.assign(rows.rbegin(), rows.rend());
        const std::string bottomFile = dir.path("bottom.img").string();
        ASSERT_EQ(saveWith(bottom, bottomFile, s.width, s.height, BOTTOM_FIRST, original.info.xResolution),
                  FLT_SUCCESS);
        const Bytes written = readFile(topFile);
        EXPECT_EQ(readFile(bottomFile), written);
        ASSERT_GE(written.size(), 16u);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 8), (Bytes{0, 1, 0, 8, 0, 1, 0, 1}));

        const LoadOutcome back = loadImage(topFile);
        ASSERT_EQ(back.loadResult, FLT_SUCCESS);
        EXPECT_EQ(back.info.width, s.width);
        EXPECT_EQ(back.info.bitsPerPixel, 1);
        EXPECT_EQ(rowBytes(back), rows);
        if (s.planes == 1 && s.header == "plain") {
            EXPECT_EQ(sha256Hex(toRgb(back)), s.rgbSha256);
        }
    }
}

// The bytes that text mode changes: a read that ends at a Ctrl-Z, or takes
// CR LF as LF, would cut short or shift many of the real files.
TEST_F(Samples, BinaryModeReadsEveryByteTextModeWouldChange) {
    int changed = 0;
    for (const Sample &s : samples) {
        const std::string path = samplePath(s);
        const Bytes file = readFile(path);
        auto viaKernel = [&](int32_t flags) {
            const int32_t h = tavOpen(path.c_str(), flags | TAV_O_RDONLY, TAV_S_IREAD);
            Bytes out(file.size() + 16);
            const int32_t got = tavRead(h, out.data(), static_cast<int32_t>(out.size()));
            tavClose(h);
            out.resize(got > 0 ? static_cast<size_t>(got) : 0);
            return out;
        };
        EXPECT_EQ(viaKernel(TAV_O_BINARY), file) << s.file;
        if (viaKernel(TAV_O_TEXT) != file) ++changed;
    }
    std::printf("text mode would change %d of %zu samples\n", changed, samples.size());
    EXPECT_GT(changed, 0);
}

// fltInfo reads the handle the host opened, in the mode it was opened in: a
// header holding a Ctrl-Z comes up short in text mode, and one holding CR LF
// shifts.
TEST(TextMode, ProbeOfAHostHandleReadsAsTheHandleWasOpened) {
    ScratchDir dir;
    struct Case {
        const char *name;
        uint16_t pixelWidth;
        uint16_t width;
        int32_t textResult;
    } cases[] = {
        {"Ctrl-Z in the pixel width", 0x001A, 16, FLT_HEADER_SHORT},
        {"CR LF in the width", 85, 0x0D0A, FLT_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.write("h.img", image(1, c.pixelWidth, 85, c.width, 1, {0x80, 0x01, 0xAA, 0, 0})).string();
        FileInfoRecord binary{};
        FileInfoRecord text{};
        for (auto [flags, record] : {std::pair{TAV_O_BINARY, &binary}, std::pair{TAV_O_TEXT, &text}}) {
            const int32_t h = tavOpen(file.c_str(), flags | TAV_O_RDONLY, TAV_S_IREAD);
            ASSERT_GE(h, 0);
            ProbeRecord probe{0, h, record};
            const int32_t result = filter().info(&probe);
            EXPECT_EQ(result, flags == TAV_O_BINARY ? FLT_SUCCESS : c.textResult);
            tavClose(h);
        }
        EXPECT_EQ(binary.width, c.width);
        EXPECT_NE(text.width, c.width);
    }
}

} // namespace
