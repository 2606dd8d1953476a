// The gemimg command on every kind of GEM file: each real file of the
// variants folders converts to its expected picture, true colour becomes an
// RGB PNG and the palette kinds indexed ones, `gemimg info` names the kind
// and the planes, and a GEM image of a kind gemimg cannot read says so.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/samples.h"
#include "tool.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string stem(const Sample &s) { return fs::path(s.file).stem().string(); }

bool trueColour(const Sample &s) { return s.planes > 8 || s.variant == "ventura_tc"; }

// The kind's name in `gemimg info`, from the manifest's variant.
std::string kindName(const Sample &s) {
    const std::string v = s.variant.substr(0, s.variant.find(' '));
    if (v.rfind("ximg", 0) == 0) return "XIMG";
    if (v == "hyperpaint") return "HyperPaint";
    if (v == "sttt") return "STTT";
    if (v == "timg") return "TIMG";
    if (v == "ventura_tc") return "Ventura";
    if (v == "hdr9_grey") return "plain (grey)";
    return "plain";
}

TEST(Variants, ConvertToTheExpectedPictures) {
    const auto samples = readVariants();
    ASSERT_FALSE(samples.empty()) << "no variants folder (set GEMIMG_SAMPLES_DIR to ../shared/gem-samples)";
    ScratchDir dir;
    int checked = 0;
    for (const Sample &s : samples) {
        if (s.rgbSha256 == "-") continue;
        SCOPED_TRACE(s.file + " (" + s.variant + ")");
        const fs::path ppm = dir.path(stem(s) + ".ppm"), png = dir.path(stem(s) + ".png");
        Outcome o = gemimg("convert " + quote(s.folder / s.file) + " " + quote(ppm), dir.path(""));
        ASSERT_EQ(o.status, 0) << o.err;
        Rgb direct;
        ASSERT_TRUE(readPpm(ppm, direct));
        EXPECT_EQ(direct.width, s.width);
        EXPECT_EQ(direct.height, s.height);
        EXPECT_EQ(sha256Hex(direct.pixels), s.rgbSha256);

        // PNG: the smallest form that keeps the pixels, whatever the GEM
        // file's kind; the same picture comes back out.
        o = gemimg("convert " + quote(s.folder / s.file) + " " + quote(png), dir.path(""));
        ASSERT_EQ(o.status, 0) << o.err;
        const PngFacts facts = readPngFacts(png);
        ASSERT_TRUE(facts.ok);
        const PngForm form = smallestPngForm(direct);
        EXPECT_EQ(facts.colourType, form.colourType);
        EXPECT_EQ(facts.bitDepth, form.bitDepth);
        if (facts.colourType == 3) {
            EXPECT_EQ(paletteProblem(facts, direct), "");
        }
        const fs::path back = dir.path(stem(s) + "-from-png.ppm");
        o = gemimg("convert " + quote(png) + " " + quote(back), dir.path(""));
        ASSERT_EQ(o.status, 0) << o.err;
        Rgb viaPng;
        ASSERT_TRUE(readPpm(back, viaPng));
        EXPECT_EQ(sha256Hex(viaPng.pixels), s.rgbSha256);
        ++checked;
    }
    EXPECT_EQ(checked, 63);
}

// A damaged copy converts to a picture or fails with one line that names the
// file; it never leaves a partial file behind.
TEST(Variants, DamagedCopiesFailCleanlyOrConvert) {
    const auto samples = readVariants();
    ASSERT_FALSE(samples.empty()) << "no variants folder (set GEMIMG_SAMPLES_DIR to ../shared/gem-samples)";
    ScratchDir dir;
    for (const Sample &s : samples) {
        if (s.rgbSha256 != "-") continue;
        SCOPED_TRACE(s.file);
        const fs::path ppm = dir.path(stem(s) + ".ppm");
        const Outcome o = gemimg("convert " + quote(s.folder / s.file) + " " + quote(ppm), dir.path(""));
        if (o.status == 0) {
            Rgb picture;
            ASSERT_TRUE(readPpm(ppm, picture));
            EXPECT_EQ(picture.width, s.width);
            EXPECT_EQ(picture.height, s.height);
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find(s.file + ": file ends before the last row"), std::string::npos) << o.err;
            EXPECT_FALSE(fs::exists(ppm));
        }
    }
}

TEST(Variants, InfoNamesTheKindAndThePlanes) {
    const auto samples = readVariants();
    ASSERT_FALSE(samples.empty()) << "no variants folder (set GEMIMG_SAMPLES_DIR to ../shared/gem-samples)";
    ScratchDir dir;
    std::string files;
    for (const Sample &s : samples) files += " " + quote(s.folder / s.file);
    const Outcome o = gemimg("info" + files, dir.path(""));
    ASSERT_EQ(o.status, 0) << o.err;
    for (const Sample &s : samples) {
        SCOPED_TRACE(s.file);
        const int bits = trueColour(s) ? 24 : s.planes == 2 ? 4 : s.planes;
        const std::string line = (s.folder / s.file).string() + ": " + std::to_string(s.width) + " x " +
                                 std::to_string(s.height) + ", " + std::to_string(s.planes) +
                                 (s.planes == 1 ? " plane, " : " planes, ") + std::to_string(bits) +
                                 (bits == 1 ? " bit" : " bits") + " per pixel, ";
        const size_t at = o.out.find(line);
        ASSERT_NE(at, std::string::npos) << o.out;
        const std::string rest = o.out.substr(at, o.out.find('\n', at) - at);
        EXPECT_NE(rest.find(", Run Length, " + kindName(s) + " header"), std::string::npos) << rest;
    }
    const Outcome json = gemimg("info --json " + quote(samples.front().folder / samples.front().file), dir.path(""));
    EXPECT_NE(json.out.find("\"planes\": " + std::to_string(samples.front().planes) + ", "), std::string::npos)
        << json.out;
}

// Header words that pass the plain header's byte checks but match no kind
// are a GEM image gemimg cannot read; anything else is not a GEM image.
TEST(Variants, KindsThatCannotBeRead) {
    ScratchDir dir;
    const struct {
        const char *name;
        HeaderFields header;
        const char *message;
    } cases[] = {
        {"twelve.img", {1, 8, 12, 1, 85, 85, 8, 1}, "a GEM image with 12 planes, which gemimg cannot read"},
        {"three.img", {1, 8, 3, 1, 85, 85, 8, 1}, "a GEM image with 3 planes, which gemimg cannot read"},
        {"sixteen.img", {1, 8, 16, 1, 85, 85, 8, 1}, "a GEM image with 16 planes, which gemimg cannot read"},
        {"ten.img", {1, 10, 1, 1, 85, 85, 8, 1}, "a GEM image with 1 plane, which gemimg cannot read"},
        {"version5.img", {5, 8, 1, 1, 85, 85, 8, 1}, "a GEM image with 1 plane, which gemimg cannot read"},
        {"seven.img", {1, 7, 1, 1, 85, 85, 8, 1}, "not a GEM image"},
        {"long.img", {1, 0x0108, 1, 1, 85, 85, 8, 1}, "not a GEM image"},
        {"wide-planes.img", {1, 8, 0x0101, 1, 85, 85, 8, 1}, "not a GEM image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.write(c.name, image(c.header, Bytes(600, 0x81)));
        const Outcome info = gemimg("info " + quote(file), dir.path(""));
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, "gemimg: " + file.string() + ": " + c.message + "\n");
        const Outcome convert = gemimg("convert " + quote(file) + " " + quote(dir.path("out.png")), dir.path(""));
        EXPECT_EQ(convert.status, 1);
        EXPECT_EQ(convert.err, "gemimg: " + file.string() + ": " + c.message + "\n");
        EXPECT_FALSE(fs::exists(dir.path("out.png")));
    }
}

} // namespace
