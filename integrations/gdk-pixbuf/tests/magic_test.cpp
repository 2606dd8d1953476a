// The file(1) rule, gemimg.magic: every sample and variant (those of
// variants-new too) is a GEM raster image of type image/x-gem by its rule,
// alone and beside the system's rules; disk images, noise, DEGAS pictures
// and near-miss headers are not, and beside the system's rules they are
// still what the system's rules call them.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pixbuf_support.h"
#include "support/files.h"
#include "support/samples.h"

namespace fs = std::filesystem;
using namespace pixbuf_testing;
using testing_support::Bytes;
using testing_support::ScratchDir;

namespace {

constexpr const char *kName = "GEM raster image";
constexpr const char *kSystemMagic = "/usr/share/misc/magic";

// What `file -b` says of the file with these rules (or its MIME type).
std::string describe(const fs::path &file, const std::string &magic, bool mimeType = false) {
    const Output out = capture(std::string("file -b ") + (mimeType ? "--mime-type " : "") + "-m " + quote(magic) +
                               " " + quote(file) + " 2>&1");
    std::string text = out.status == 0 ? out.text : "(file failed: " + out.text + ")";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string ours() { return GEMIMG_MAGIC_FILE; }
std::string oursAndSystem() { return ours() + ":" + kSystemMagic; }
bool startsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Big-endian words, then zeros up to size bytes.
// Every sample file: both manifests' and variants-new's.
std::vector<fs::path> everySample() {
    std::vector<fs::path> out;
    for (const SampleCase &s : allSamples()) out.push_back(s.file);
    const fs::path fresh = testing_support::samplesDir() / "variants-new";
    if (fs::is_directory(fresh))
        for (const auto &entry : fs::directory_iterator(fresh))
            if (entry.path().extension() == ".img") out.push_back(entry.path());
    return out;
}

TEST(Magic, EverySampleIsAGemRasterImage) {
    const std::vector<fs::path> samples = everySample();
    ASSERT_GT(samples.size(), 150u) << "the samples are missing";
    std::set<std::string> kinds;
    for (const fs::path &file : samples) {
        SCOPED_TRACE(file.filename().string());
        const std::string alone = describe(file, ours());
        EXPECT_TRUE(startsWith(alone, kName)) << alone;
        EXPECT_EQ(describe(file, ours(), true), "image/x-gem");
        // With the system's rules too (some versions of which know GEM files).
        EXPECT_NE(describe(file, oursAndSystem()).find("GEM"), std::string::npos);
        kinds.insert(alone.substr(0, alone.find(',')));
    }
    // Every tagged kind was seen, with the plain one.
    for (const char *kind : {"GEM raster image", "GEM raster image (XIMG)", "GEM raster image (STTT)",
                             "GEM raster image (TIMG)", "GEM raster image (HyperPaint)"})
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
}

TEST(Magic, DescribesTheHeader) {
    ScratchDir dir;
    // XIMG, 4 planes, 85 x 85 um pixels, 64 x 16, then its palette.
    const Bytes ximg = gemimg_fixtures::words({1, 59, 4, 2, 85, 85, 64, 16, 0x5849, 0x4D47, 0}, 200);
    EXPECT_EQ(describe(dir.write("x.img", ximg), ours()), "GEM raster image (XIMG), 64 x 16, 4 planes, pixel 85 x 85 um");
    const Bytes plain = gemimg_fixtures::words({1, 8, 1, 2, 85, 85, 320, 200}, 20);
    EXPECT_EQ(describe(dir.write("p.img", plain), ours()), "GEM raster image, 320 x 200, 1 plane, pixel 85 x 85 um");
}

TEST(Magic, DiskImagesNoiseDegasAndNearMissesAreNot) {
    ScratchDir dir;
    std::vector<NotGem> files = diskImagesAndNoise();
    for (NotGem &d : testing_support::degasPictures()) files.push_back(std::move(d));
    for (HeaderCase &h : nearMisses()) files.push_back({h.name, std::move(h.bytes)});
    ASSERT_GT(files.size(), 40u);
    for (const NotGem &f : files) {
        SCOPED_TRACE(f.name);
        const fs::path file = dir.write(f.name + ".img", f.bytes);
        const std::string alone = describe(file, ours());
        EXPECT_FALSE(startsWith(alone, kName)) << alone;
        EXPECT_EQ(alone.rfind("(file failed", 0), std::string::npos) << alone;
        EXPECT_NE(describe(file, ours(), true), "image/x-gem");
        // Beside the system's rules, ours changes nothing for them.
        EXPECT_EQ(describe(file, oursAndSystem()), describe(file, kSystemMagic));
    }
}

// The file(1) rules by themselves against the codec's probe, on the samples,
// the variants, the near-misses, disk images, noise and DEGAS pictures.
TEST(Magic, AgreesWithTheProbe) {
    ScratchDir dir;
    const std::vector<MagicInput> inputs = magicInputs();
    std::vector<bool> claimed;
    for (size_t i = 0; i < inputs.size(); ++i)
        claimed.push_back(startsWith(describe(dir.write("input" + std::to_string(i), inputs[i].bytes), ours()), kName));
    checkMagicAgainstProbe(inputs, claimed);
}

} // namespace
