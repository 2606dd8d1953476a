// The MIME entry through gio, in the private MIME database: every sample is
// image/x-gem by its content, under its name and under one without an
// extension; disk images, noise and near-miss headers named .img are not.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "pixbuf_support.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace pixbuf_testing;
using testing_support::readFile;
using testing_support::ScratchDir;

namespace {

constexpr const char *kGem = "image/x-gem";
constexpr const char *kDiskImage = "application/x-raw-disk-image";

// What `gio info` says the file's content type is.
std::string contentType(const fs::path &file) {
    const Output out = capture("gio info -a standard::content-type " + quote(file) + " 2>&1");
    const std::string key = "standard::content-type: ";
    const size_t at = out.text.find(key);
    if (out.status != 0 || at == std::string::npos) return "(gio failed: " + out.text + ")";
    const size_t end = out.text.find('\n', at);
    return out.text.substr(at + key.size(), end - at - key.size());
}

class MimeSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(MimeSamples, ContentSaysGem) {
    ScratchDir dir;
    const auto bytes = readFile(GetParam().file);
    EXPECT_EQ(contentType(dir.write("picture.img", bytes)), kGem);
    EXPECT_EQ(contentType(dir.write("picture", bytes)), kGem);
    EXPECT_EQ(contentType(dir.write("PICTURE.IMG", bytes)), kGem);
}

INSTANTIATE_TEST_SUITE_P(Mime, MimeSamples, testing::ValuesIn(allSamples()), sampleName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MimeSamples);

TEST(Mime, DiskImagesAndNoiseAreNotGem) {
    ScratchDir dir;
    for (const NotGem &f : diskImagesAndNoise()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(contentType(dir.write(f.name + ".img", f.bytes)), kDiskImage);
        EXPECT_NE(contentType(dir.write(f.name, f.bytes)), kGem);
    }
}

TEST(Mime, NearMissHeadersAreNotGem) {
    ScratchDir dir;
    for (const HeaderCase &h : nearMisses()) {
        SCOPED_TRACE(h.name);
        const std::string type = contentType(dir.write(h.name + ".img", h.bytes));
        EXPECT_NE(type, kGem);
        EXPECT_EQ(type.rfind("(gio failed", 0), std::string::npos) << type;
    }
}

// The MIME magic by content alone (names without an extension) against the
// codec's probe.
TEST(Mime, MagicAgreesWithTheProbe) {
    ScratchDir dir;
    const std::vector<MagicInput> inputs = magicInputs();
    std::vector<bool> claimed;
    for (size_t i = 0; i < inputs.size(); ++i)
        claimed.push_back(contentType(dir.write("input" + std::to_string(i), inputs[i].bytes)) == kGem);
    checkMagicAgainstProbe(inputs, claimed);
}

TEST(Mime, TypeIsDescribed) {
    gchar *description = g_content_type_get_description(kGem);
    EXPECT_STREQ(description, "GEM raster image");
    g_free(description);
}

} // namespace
