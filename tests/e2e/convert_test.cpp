// Conversions through the real gemimg binary and filter module: real files to
// their expected pictures, round trips between every pair of formats, PNG
// palettes and resolutions, and agreement with netpbm's GEM tools.
#include <gtest/gtest.h>

#include <fstream>
#include <png.h>
#include <random>
#include <set>

#include "cli/png_io.h"
#include "support/files.h"
#include "support/samples.h"
#include "tool.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const fs::path kSamples = SAMPLES_SOURCE_DIR;

Rgb pictureOf(const fs::path &file, const ScratchDir &dir) {
    const fs::path ppm = dir.path("picture-" + file.filename().string() + ".ppm");
    convert(file, ppm, dir);
    Rgb rgb;
    EXPECT_TRUE(readPpm(ppm, rgb)) << ppm;
    fs::remove(ppm);
    return rgb;
}

std::vector<Sample> samplesWithPictures() {
    std::vector<Sample> out;
    for (const Sample &s : readManifest())
        if (s.rgbSha256 != "-") out.push_back(s);
    return out;
}

// Every real file, plain and XIMG, converts to the picture its manifest
// expects: straight to PPM, and by way of PNG.
TEST(RealFiles, ConvertToTheExpectedPictures) {
    const auto samples = samplesWithPictures();
    ASSERT_FALSE(samples.empty()) << "no sample folder at " << samplesDir() << " (../shared/gem-samples beside the source tree)";
    ScratchDir dir;
    std::string inputs, pngs;
    for (const Sample &s : samples) {
        inputs += " " + quote(samplesDir() / s.file);
        pngs += " " + quote(dir.path("png") / (fs::path(s.file).stem().string() + ".png"));
    }
    Outcome o = gemimg("convert --to ppm --out-dir " + quote(dir.path("ppm")) + inputs, dir.path(""));
    ASSERT_EQ(o.status, 0) << o.err;
    o = gemimg("convert --to png --out-dir " + quote(dir.path("png")) + inputs, dir.path(""));
    ASSERT_EQ(o.status, 0) << o.err;
    o = gemimg("convert --to ppm --out-dir " + quote(dir.path("via-png")) + pngs, dir.path(""));
    ASSERT_EQ(o.status, 0) << o.err;

    int matched = 0, ximg = 0;
    for (const Sample &s : samples) {
        SCOPED_TRACE(s.file + " (" + s.header + ")");
        const std::string ppm = fs::path(s.file).stem().string() + ".ppm";
        Rgb direct, viaPng;
        ASSERT_TRUE(readPpm(dir.path("ppm") / ppm, direct));
        ASSERT_TRUE(readPpm(dir.path("via-png") / ppm, viaPng));
        EXPECT_EQ(direct.width, s.width);
        EXPECT_EQ(direct.height, s.height);
        EXPECT_EQ(sha256Hex(direct.pixels), s.rgbSha256);
        EXPECT_EQ(sha256Hex(viaPng.pixels), s.rgbSha256);
        if (sha256Hex(direct.pixels) == s.rgbSha256) ++matched;
        if (s.header == "XIMG") ++ximg;
    }
    EXPECT_EQ(matched, static_cast<int>(samples.size()));
    EXPECT_GT(ximg, 0) << "the manifest should hold XIMG files";
    std::printf("%d real files converted to their pictures (%d with XIMG headers)\n", matched, ximg);
}

// One-plane images and everything they pass through.
std::vector<fs::path> onePlaneFiles() {
    std::vector<fs::path> files{kSamples / "drawing.img"};
    for (const Sample &s : readManifest())
        if (s.planes == 1 && files.size() < 6) files.push_back(samplesDir() / s.file);
    return files;
}

// img -> X -> img keeps every pixel of a one-plane image, for every format X
// and for longer chains.
TEST(RoundTrip, OnePlaneImagesComeBackPixelForPixel) {
    const std::vector<std::vector<std::string>> chains = {
        {"png"}, {"pbm"}, {"pgm"}, {"ppm"}, {"pam"}, {"png", "pam", "pbm", "ppm", "png"}};
    ScratchDir dir;
    for (const fs::path &file : onePlaneFiles()) {
        const Rgb original = gemPicture(file);
        ASSERT_GT(original.pixels.size(), 0u) << file;
        for (const auto &chain : chains) {
            std::string trace = file.filename().string();
            fs::path at = file;
            for (size_t i = 0; i < chain.size(); ++i) {
                const fs::path next = dir.path("step" + std::to_string(i) + "." + chain[i]);
                convert(at, next, dir);
                trace += " -> " + chain[i];
                at = next;
            }
            const fs::path back = dir.path("back.img");
            convert(at, back, dir);
            SCOPED_TRACE(trace + " -> img");
            EXPECT_EQ(gemPicture(back), original);
            EXPECT_EQ(pictureOf(back, dir), original);
        }
    }
}

// Colour and grey images keep their pictures through PNG, PAM and PPM.
TEST(RoundTrip, ColourAndGreyImagesKeepTheirPictures) {
    const std::vector<std::vector<std::string>> chains = {{"png"}, {"pam"}, {"png", "pam", "png"}, {"ppm", "png"}};
    ScratchDir dir;
    std::vector<fs::path> files{kSamples / "colours.img", kSamples / "sunset.img", kSamples / "greys.img"};
    for (const Sample &s : readManifest())
        if (s.planes == 8 || (s.planes == 4 && files.size() < 6)) files.push_back(samplesDir() / s.file);
    for (const fs::path &file : files) {
        const Rgb original = gemPicture(file);
        for (const auto &chain : chains) {
            fs::path at = file;
            std::string trace = file.filename().string();
            for (size_t i = 0; i < chain.size(); ++i) {
                const fs::path next = dir.path("step" + std::to_string(i) + "." + chain[i]);
                convert(at, next, dir);
                trace += " -> " + chain[i];
                at = next;
            }
            SCOPED_TRACE(trace);
            EXPECT_EQ(pictureOf(at, dir), original);
        }
    }
    // Greys keep their levels in PGM too.
    const Rgb greys = gemPicture(kSamples / "greys.img");
    convert(kSamples / "greys.img", dir.path("g.pgm"), dir);
    EXPECT_EQ(pictureOf(dir.path("g.pgm"), dir), greys);
}

// A PBM comes back byte for byte through GEM (its padding bits are 0).
TEST(RoundTrip, PbmThroughGemIsUnchanged) {
    ScratchDir dir;
    std::mt19937 rng(5);
    for (int width : {1, 7, 8, 9, 63, 640, 1017, 2481}) {
        Pbm page{width, 37, {}};
        const size_t stride = (static_cast<size_t>(width) + 7) / 8;
        for (int y = 0; y < page.height; ++y)
            for (size_t i = 0; i < stride; ++i)
                page.rows.push_back(static_cast<uint8_t>(y % 5 == 0 ? 0xFF : y % 3 ? rng() : 0));
        if (width % 8)
            for (int y = 0; y < page.height; ++y)
                page.rows[y * stride + stride - 1] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
        dir.write("in.pbm", encodePbm(page));
        convert(dir.path("in.pbm"), dir.path("mid.img"), dir);
        convert(dir.path("mid.img"), dir.path("out.pbm"), dir);
        EXPECT_EQ(readFile(dir.path("out.pbm")), encodePbm(page)) << width;
    }
}

// Noisy pages, as dithered scans and halftones make them, save as one plane
// and come back bit for bit: an A4 page at 600 dpi and wider ones, with
// noise throughout and with noise between blank bands. Their long literals
// once made the encoder store past its buffer.
TEST(RoundTrip, NoisyPagesComeBackBitForBit) {
    ScratchDir dir;
    std::mt19937 rng(2027);
    struct PageCase {
        int width, height;
        bool bands;
    };
    for (const PageCase c : {PageCase{4960, 7016, false}, PageCase{8000, 1500, false}, PageCase{16000, 800, false},
                             PageCase{4960, 2000, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Pbm page{c.width, c.height, {}};
        const size_t stride = (static_cast<size_t>(c.width) + 7) / 8;
        page.rows.resize(stride * static_cast<size_t>(c.height));
        for (size_t y = 0; y < static_cast<size_t>(c.height); ++y) {
            const bool blank = c.bands && y / 64 % 3 == 1;
            for (size_t i = 0; i < stride; ++i) page.rows[y * stride + i] = blank ? 0 : static_cast<uint8_t>(rng());
            if (c.width % 8) page.rows[y * stride + stride - 1] &= static_cast<uint8_t>(0xFF00 >> (c.width % 8));
        }
        const Bytes pbm = encodePbm(page);
        dir.write("noise.pbm", pbm);
        convert(dir.path("noise.pbm"), dir.path("noise.img"), dir);
        convert(dir.path("noise.img"), dir.path("back.pbm"), dir);
        EXPECT_TRUE(readFile(dir.path("back.pbm")) == pbm);
    }
}

// A palette PNG of one bit comes back through GEM with its two colours.
TEST(RoundTrip, OneBitPngThroughGem) {
    ScratchDir dir;
    PngPicture picture{24, 3, 1, PNG_COLOR_TYPE_PALETTE, false, {{255, 255, 255, 0}, {0, 0, 0, 0}}, {}, -1, 300, {}};
    picture.rows = {{0xF0, 0x0F, 0xAA}, {0x00, 0xFF, 0x81}, {0x12, 0x34, 0x56}};
    writePng(dir.path("in.png"), picture);
    convert(dir.path("in.png"), dir.path("mid.img"), dir);
    convert(dir.path("mid.img"), dir.path("out.png"), dir);
    EXPECT_EQ(pictureOf(dir.path("out.png"), dir), pictureOf(dir.path("in.png"), dir));
    // Black and white alone: 1-bit grey, which needs no palette.
    const PngFacts facts = readPngFacts(dir.path("out.png"));
    EXPECT_EQ(facts.colourType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(facts.bitDepth, 1);
    EXPECT_TRUE(facts.palette.empty());
    // --keep-palette: the GEM file's palette, white first, at one bit.
    convert(dir.path("mid.img"), dir.path("kept.png"), dir, "--keep-palette");
    EXPECT_EQ(pictureOf(dir.path("kept.png"), dir), pictureOf(dir.path("in.png"), dir));
    const PngFacts kept = readPngFacts(dir.path("kept.png"));
    EXPECT_EQ(kept.colourType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(kept.bitDepth, 1);
    ASSERT_EQ(kept.palette.size(), 2u);
    EXPECT_EQ(kept.palette[0].red, 255);
    EXPECT_EQ(kept.palette[1].red, 0);
}

// --keep-palette: GEM palette pictures become palette PNGs of their own
// depth with their whole palette in its order, so that the indexes survive
// GEM -> PNG -> GEM: the GEM file written back holds the same palette and
// indexes, and its PNG is the same file. It is for PNG output only.
TEST(Png, KeepPaletteKeepsOrderAndDepthThroughGem) {
    ScratchDir dir;
    std::vector<fs::path> files{kSamples / "drawing.img", kSamples / "colours.img", kSamples / "greys.img"};
    for (const Sample &s : readManifest())
        if (s.header == "XIMG" && files.size() < 8) files.push_back(samplesDir() / s.file);
    size_t shrunk = 0; // files whose default PNG has another form
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        const LoadOutcome gem = loadImage(file);
        ASSERT_EQ(gem.loadResult, FLT_SUCCESS);
        if (gem.info.bitsPerPixel > 8) continue;
        convert(file, dir.path("a.png"), dir, "--keep-palette");
        const PngFacts png = readPngFacts(dir.path("a.png"));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.bitDepth, gem.info.bitsPerPixel);
        ASSERT_EQ(png.palette.size(), static_cast<size_t>(gem.bitmap.colorCount));
        for (size_t i = 0; i < png.palette.size(); ++i) {
            EXPECT_EQ(png.palette[i].red, gem.bitmap.palette[i].red) << "entry " << i;
            EXPECT_EQ(png.palette[i].green, gem.bitmap.palette[i].green) << "entry " << i;
            EXPECT_EQ(png.palette[i].blue, gem.bitmap.palette[i].blue) << "entry " << i;
        }
        EXPECT_EQ(pictureOf(dir.path("a.png"), dir), gemPicture(file));
        convert(dir.path("a.png"), dir.path("b.img"), dir, "--planes " + std::to_string(gem.info.bitsPerPixel));
        const LoadOutcome back = loadImage(dir.path("b.img"));
        ASSERT_EQ(back.loadResult, FLT_SUCCESS);
        ASSERT_EQ(back.rows.size(), gem.rows.size());
        for (size_t y = 0; y < gem.rows.size(); ++y) ASSERT_EQ(back.rows[y].bytes, gem.rows[y].bytes) << "row " << y;
        convert(dir.path("b.img"), dir.path("b.png"), dir, "--keep-palette");
        EXPECT_EQ(readFile(dir.path("b.png")), readFile(dir.path("a.png")));
        convert(file, dir.path("small.png"), dir);
        const PngFacts small = readPngFacts(dir.path("small.png"));
        if (small.bitDepth != png.bitDepth || small.colourType != png.colourType || small.palette.size() != png.palette.size())
            ++shrunk;
    }
    EXPECT_GT(shrunk, 0u) << "no picture whose smallest form differs from its own";
    for (const char *out : {"x.img", "x.pbm", "x.ppm"}) {
        const Outcome o = gemimg("convert --keep-palette " + quote(kSamples / "drawing.img") + " " + quote(dir.path(out)),
                                 dir.path(""));
        EXPECT_EQ(o.status, 2) << out;
        EXPECT_NE(o.err.find("--keep-palette does not apply to"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir.path(out))) << out;
    }
}

// GEM images become PNGs of the smallest form that keeps their pixels (a
// palette of the colours they use at the fewest bits, or grey), with their
// resolution in pHYs; PNG to PNG keeps both.
TEST(Png, KeepsPaletteAndResolution) {
    ScratchDir dir;
    std::vector<fs::path> files{kSamples / "drawing.img", kSamples / "colours.img", kSamples / "sunset.img",
                                kSamples / "greys.img"};
    for (const Sample &s : readManifest())
        if (s.header == "XIMG" && files.size() < 8) files.push_back(samplesDir() / s.file);
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        const LoadOutcome gem = loadImage(file);
        ASSERT_EQ(gem.loadResult, FLT_SUCCESS);
        const Rgb original = gemPicture(file);
        const PngForm form = smallestPngForm(original);
        convert(file, dir.path("a.png"), dir);
        convert(dir.path("a.png"), dir.path("b.png"), dir);
        for (const char *name : {"a.png", "b.png"}) {
            const PngFacts png = readPngFacts(dir.path(name));
            ASSERT_TRUE(png.ok);
            EXPECT_EQ(png.colourType, form.colourType) << name;
            EXPECT_EQ(png.bitDepth, form.bitDepth) << name;
            EXPECT_EQ(pictureOf(dir.path(name), dir), original) << name;
            if (png.colourType == PNG_COLOR_TYPE_PALETTE) {
                EXPECT_EQ(paletteProblem(png, original), "") << name;
            } else {
                EXPECT_TRUE(png.palette.empty()) << name;
            }
            ASSERT_TRUE(png.hasPhys) << name;
            EXPECT_EQ(png.unit, PNG_RESOLUTION_METER);
            EXPECT_EQ(png.xPerMetre, cli::dpiToPixelsPerMetre(gem.info.xResolution)) << name;
            EXPECT_EQ(png.yPerMetre, cli::dpiToPixelsPerMetre(gem.info.yResolution)) << name;
        }
    }
}

// The resolution of a GEM file written from another format: the source's
// pHYs, else --dpi, else 150.
// Every zlib level, and the default that each picture chooses, write the
// same picture; level 9 is never larger than the default.
TEST(Png, LevelsKeepThePicture) {
    ScratchDir dir;
    for (const fs::path &file : {kSamples / "drawing.img", kSamples / "sunset.img", kSamples / "greys.img"}) {
        SCOPED_TRACE(file.filename().string());
        const Rgb original = gemPicture(file);
        convert(file, dir.path("default.png"), dir);
        EXPECT_EQ(pictureOf(dir.path("default.png"), dir), original);
        for (int level : {0, 1, 6, 9}) {
            const fs::path out = dir.path("level" + std::to_string(level) + ".png");
            const Outcome o = gemimg("convert --png-level " + std::to_string(level) + " " + quote(file) + " " + quote(out),
                                     dir.path(""));
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(pictureOf(out, dir), original) << "level " << level;
        }
        EXPECT_LE(fs::file_size(dir.path("level9.png")), fs::file_size(dir.path("default.png")));
        EXPECT_GT(fs::file_size(dir.path("level0.png")), fs::file_size(dir.path("level9.png")));
    }
    for (const char *bad : {"10", "-1", "x"}) {
        const Outcome o = gemimg("convert --png-level " + std::string(bad) + " " + quote(kSamples / "drawing.img") + " " +
                                     quote(dir.path("bad.png")),
                                 dir.path(""));
        EXPECT_EQ(o.status, 2) << bad;
    }
}

TEST(Png, ResolutionOfWrittenGemFiles) {
    ScratchDir dir;
    PngPicture picture{16, 2, 1, PNG_COLOR_TYPE_GRAY, false, {}, {}, -1, 0, {{0xF0, 0x0F}, {0x55, 0xAA}}};
    writePng(dir.path("plain.png"), picture);
    picture.physDpi = 200;
    writePng(dir.path("200dpi.png"), picture);
    dir.write("page.pbm", encodePbm(Pbm{16, 2, {1, 2, 3, 4}}));
    struct Case {
        const char *in;
        const char *options;
        int dpi;
    } cases[] = {{"200dpi.png", "", 200}, {"200dpi.png", "--dpi 72", 200}, {"plain.png", "", 150},
                 {"plain.png", "--dpi 72", 72},  {"page.pbm", "", 150},         {"page.pbm", "--dpi=600", 600}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + c.options);
        convert(dir.path(c.in), dir.path("out.img"), dir, c.options);
        const LoadOutcome o = loadImage(dir.path("out.img"));
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        // The file stores a pixel size in whole microns.
        const int microns = (c.dpi / 2 + 25400) / c.dpi;
        EXPECT_EQ(o.info.xResolution, (microns / 2 + 25400) / microns);
    }
}

// Every PNG colour type and depth reads to the right picture, transparency
// laid over white, interlaced or not.
TEST(Png, ReadsEveryColourType) {
    ScratchDir dir;
    struct Case {
        const char *name;
        PngPicture picture;
        Bytes rgb; // the expected picture, 3 pixels in one row
    };
    const std::vector<PaletteEntry> four = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {10, 20, 30, 0}};
    const std::vector<Case> cases = {
        {"grey 1", {3, 1, 1, PNG_COLOR_TYPE_GRAY, false, {}, {}, -1, 0, {{0xA0}}}, {255, 255, 255, 0, 0, 0, 255, 255, 255}},
        {"grey 2", {3, 1, 2, PNG_COLOR_TYPE_GRAY, false, {}, {}, -1, 0, {{0x1B}}}, {0, 0, 0, 85, 85, 85, 170, 170, 170}},
        {"grey 4", {3, 1, 4, PNG_COLOR_TYPE_GRAY, false, {}, {}, -1, 0, {{0x0F, 0x50}}}, {0, 0, 0, 255, 255, 255, 85, 85, 85}},
        {"grey 8", {3, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, -1, 0, {{0, 128, 255}}}, {0, 0, 0, 128, 128, 128, 255, 255, 255}},
        {"grey 16", {3, 1, 16, PNG_COLOR_TYPE_GRAY, false, {}, {}, -1, 0, {{0, 0, 0x80, 0x80, 0xFF, 0xFF}}}, {0, 0, 0, 128, 128, 128, 255, 255, 255}},
        {"grey 8 with a transparent level", {3, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, 0, 0, {{0, 9, 0}}}, {255, 255, 255, 9, 9, 9, 255, 255, 255}},
        {"grey and alpha", {3, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {}, {}, -1, 0, {{0, 255, 0, 0, 0, 128}}}, {0, 0, 0, 255, 255, 255, 127, 127, 127}},
        {"palette 2", {3, 1, 2, PNG_COLOR_TYPE_PALETTE, false, four, {}, -1, 0, {{0x1B}}}, {255, 0, 0, 0, 255, 0, 0, 0, 255}},
        {"palette 4", {3, 1, 4, PNG_COLOR_TYPE_PALETTE, false, four, {}, -1, 0, {{0x32, 0x10}}}, {30, 20, 10, 0, 0, 255, 0, 255, 0}},
        {"palette 8 with alpha", {3, 1, 8, PNG_COLOR_TYPE_PALETTE, false, four, {255, 0, 128}, -1, 0, {{0, 1, 2}}}, {255, 0, 0, 255, 255, 255, 127, 127, 255}},
        {"rgb 8", {3, 1, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, -1, 0, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"rgb 16", {3, 1, 16, PNG_COLOR_TYPE_RGB, false, {}, {}, -1, 0, {{0xFF, 0xFF, 0, 0, 0x80, 0x80, 1, 1, 2, 2, 3, 3, 0, 0, 0, 0, 0xFF, 0xFF}}}, {255, 0, 128, 1, 2, 3, 0, 0, 255}},
        {"rgba", {3, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {}, {}, -1, 0, {{255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 128}}}, {255, 0, 0, 255, 255, 255, 127, 127, 127}},
        {"rgb interlaced", {3, 1, 8, PNG_COLOR_TYPE_RGB, true, {}, {}, -1, 0, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writePng(dir.path("in.png"), c.picture);
        ASSERT_TRUE(readPngFacts(dir.path("in.png")).ok);
        const Rgb got = pictureOf(dir.path("in.png"), dir);
        EXPECT_EQ(got.width, 3);
        EXPECT_EQ(got.height, 1);
        EXPECT_EQ(got.pixels, c.rgb);
    }
    // A larger interlaced palette image reads like its plain twin.
    PngPicture big{37, 23, 4, PNG_COLOR_TYPE_PALETTE, false, four, {}, -1, 0, {}};
    std::mt19937 rng(3);
    for (int y = 0; y < big.height; ++y) {
        Bytes row(19);
        for (auto &v : row) v = static_cast<uint8_t>(rng() & 0x33);
        big.rows.push_back(row);
    }
    writePng(dir.path("plain.png"), big);
    big.interlaced = true;
    writePng(dir.path("interlaced.png"), big);
    EXPECT_EQ(pictureOf(dir.path("interlaced.png"), dir), pictureOf(dir.path("plain.png"), dir));
}

// A PNG is up to 2^31 - 1 pixels a side; libpng's own default of a million
// does not stop a wide or tall picture from being written, as 1-bit or
// 8-bit grey or RGB, nor from being read back as it was.
TEST(Png, SidesPastAMillionPixels) {
    ScratchDir dir;
    constexpr int kLong = 1200000;
    struct Case {
        const char *name;
        int width, height;
        const char *head;
        size_t bytes;
        int bitDepth, colourType;
    } cases[] = {
        {"wide.pbm", kLong, 1, "P4\n1200000 1\n", kLong / 8, 1, PNG_COLOR_TYPE_GRAY},
        {"tall.pbm", 1, kLong, "P4\n1 1200000\n", kLong, 1, PNG_COLOR_TYPE_GRAY},
        {"wide.pgm", kLong, 1, "P5\n1200000 1\n255\n", kLong, 8, PNG_COLOR_TYPE_GRAY},
        {"wide.ppm", kLong, 1, "P6\n1200000 1\n255\n", size_t{3} * kLong, 8, PNG_COLOR_TYPE_RGB},
        {"tall.ppm", 1, kLong, "P6\n1 1200000\n255\n", size_t{3} * kLong, 8, PNG_COLOR_TYPE_RGB},
    };
    std::mt19937 rng(10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written and compared in pieces: the test process stays small, as
        // what other tests measure of the tools it starts includes it.
        {
            std::ofstream in(dir.path(c.name), std::ios::binary);
            in << c.head;
            std::vector<char> block(64 * 1024);
            for (size_t done = 0; done < c.bytes; done += block.size()) {
                for (char &b : block) b = static_cast<char>(c.width == 1 && c.bitDepth == 1 ? rng() & 0x80 : rng()); // no padding bits
                in.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), c.bytes - done)));
            }
            ASSERT_TRUE(in.good());
        }
        convert(dir.path(c.name), dir.path("out.png"), dir);
        const PngFacts facts = readPngFacts(dir.path("out.png"));
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.width, c.width);
        EXPECT_EQ(facts.height, c.height);
        EXPECT_EQ(facts.bitDepth, c.bitDepth);
        EXPECT_EQ(facts.colourType, c.colourType);
        const fs::path back = dir.path("back" + fs::path(c.name).extension().string());
        convert(dir.path("out.png"), back, dir);
        EXPECT_EQ(run("cmp -s " + quote(dir.path(c.name)) + " " + quote(back)), 0) << "the picture comes back";
        fs::remove(back);
    }
}

// Plain (ASCII) netpbm files read like their raw twins.
TEST(Netpbm, PlainAndRawVariantsReadAlike) {
    ScratchDir dir;
    const std::string plainPbm = "P1\n# a comment\n5 2\n1 0 1 0 1\n01010\n";
    const std::string rawPbm = std::string("P4\n5 2\n") + char(0xA8) + char(0x50);
    const std::string plainPgm = "P2 3 1 15 0 15 5\n";
    const std::string rawPgm = std::string("P5\n3 1\n15\n") + char(0) + char(15) + char(5);
    const std::string plainPpm = "P3 2 1 255 1 2 3 250 251 252\n";
    const std::string rawPpm = std::string("P6 2 1 255\n") + "\x01\x02\x03\xFA\xFB\xFC";
    const std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03\xFA\xFB\xFC";
    const std::string wide = std::string("P6 2 1 65535\n") + "\x01\x01\x02\x02\x03\x03\xFA\xFA\xFB\xFB\xFC\xFC";
    const auto write = [&](const char *name, const std::string &s) { return dir.write(name, Bytes(s.begin(), s.end())); };
    EXPECT_EQ(pictureOf(write("a.pbm", plainPbm), dir), pictureOf(write("b.pbm", rawPbm), dir));
    EXPECT_EQ(pictureOf(write("a.pgm", plainPgm), dir), pictureOf(write("b.pgm", rawPgm), dir));
    EXPECT_EQ(pictureOf(write("b.pgm", rawPgm), dir).pixels, (Bytes{0, 0, 0, 255, 255, 255, 85, 85, 85}));
    const Rgb rgb = pictureOf(write("b.ppm", rawPpm), dir);
    EXPECT_EQ(rgb.pixels, (Bytes{1, 2, 3, 250, 251, 252}));
    EXPECT_EQ(pictureOf(write("a.ppm", plainPpm), dir), rgb);
    EXPECT_EQ(pictureOf(write("c.pam", pam), dir), rgb);
    EXPECT_EQ(pictureOf(write("d.ppm", wide), dir), rgb);
}

bool haveNetpbm() { return haveCommand("pbmtogem") && haveCommand("gemtopnm"); }

// Clears the bits past the width that a PBM row leaves undefined.
Bytes masked(const Pbm &p) {
    Bytes out = p.rows;
    const size_t stride = (static_cast<size_t>(p.width) + 7) / 8;
    const auto mask = static_cast<uint8_t>(p.width % 8 ? 0xFF00 >> (p.width % 8) : 0xFF);
    for (int y = 0; y < p.height; ++y) out[y * stride + stride - 1] &= mask;
    return out;
}

Pbm readPbm(const fs::path &file) {
    Pbm p;
    EXPECT_TRUE(decodePbm(readFile(file), p)) << file;
    return p;
}

// GEM files written by pbmtogem, and the real one-plane files, convert to the
// PBM that gemtopnm makes of them; gemtopnm reads our GEM files back to the
// PBM they came from.
TEST(Netpbm, AgreesWithPbmtogemAndGemtopnm) {
    ASSERT_TRUE(haveNetpbm()) << "netpbm (pbmtogem, gemtopnm) is missing; scripts/test installs it";
    ScratchDir dir;
    std::mt19937 rng(21);
    std::vector<fs::path> files;
    for (const Sample &s : readManifest())
        if (s.planes == 1) files.push_back(samplesDir() / s.file);
    int page = 0;
    for (int width : {1, 8, 13, 500, 1016}) {
        for (int height : {1, 45}) {
            const std::string name = "page" + std::to_string(page++);
            dir.write(name + ".pbm", encodePbm(randomPage(rng, width, height)));
            ASSERT_EQ(run("pbmtogem " + quote(dir.path(name + ".pbm")) + " > " + quote(dir.path(name + ".img")) +
                          " 2>/dev/null"),
                      0);
            files.push_back(dir.path(name + ".img"));

            // And the other way: our GEM file of the page, read by gemtopnm.
            convert(dir.path(name + ".pbm"), dir.path(name + "-ours.img"), dir);
            ASSERT_EQ(run("gemtopnm " + quote(dir.path(name + "-ours.img")) + " > " + quote(dir.path("back.pbm")) +
                          " 2>/dev/null"),
                      0);
            const Pbm original = readPbm(dir.path(name + ".pbm")), back = readPbm(dir.path("back.pbm"));
            EXPECT_EQ(back.width, original.width);
            EXPECT_EQ(masked(back), masked(original)) << name << " read by gemtopnm";
        }
    }
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        ASSERT_EQ(run("gemtopnm " + quote(file) + " > " + quote(dir.path("theirs.pbm")) + " 2>/dev/null"), 0);
        convert(file, dir.path("ours.pbm"), dir);
        const Pbm theirs = readPbm(dir.path("theirs.pbm")), ours = readPbm(dir.path("ours.pbm"));
        ASSERT_EQ(ours.width, theirs.width);
        ASSERT_EQ(ours.height, theirs.height);
        EXPECT_EQ(masked(ours), masked(theirs));
    }
}

// The PNG files of every form the tool writes (1-bit grey, grey of 2, 4 and
// 8 bits, palettes of 1 to 8 bits, RGB, and with --keep-palette the
// picture's own palette), by default and at the levels asked for, read by
// netpbm's pngtopam to the picture they came from.
TEST(Netpbm, PngtopamReadsThePngFilesBack) {
    ASSERT_TRUE(haveCommand("pngtopam") && haveCommand("pamdepth") && haveCommand("ppmtoppm")) << "netpbm is missing; scripts/test installs it";
    ScratchDir dir;
    std::vector<fs::path> files{kSamples / "drawing.img", kSamples / "colours.img", kSamples / "sunset.img",
                                kSamples / "greys.img"};
    std::set<std::pair<int, int>> forms;
    for (const Sample &s : readManifest())
        if (files.size() < 40) files.push_back(samplesDir() / s.file);
    if (!variantsDir().empty())
        for (const Sample &s : readManifest(variantsDir()))
            if (s.planes > 8 && files.size() < 48) files.push_back(variantsDir() / s.file);
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        const Outcome direct = gemimg("convert " + quote(file) + " " + quote(dir.path("direct.ppm")), dir.path(""));
        if (direct.status != 0) continue; // a kind the tool does not read
        Rgb original;
        ASSERT_TRUE(readPpm(dir.path("direct.ppm"), original));
        for (const char *level : {"", "--png-level 0 ", "--png-level 9 ", "--keep-palette "}) {
            const Outcome o = gemimg("convert " + std::string(level) + quote(file) + " " + quote(dir.path("a.png")), dir.path(""));
            ASSERT_EQ(o.status, 0) << o.err;
            const PngFacts facts = readPngFacts(dir.path("a.png"));
            forms.insert({facts.colourType, facts.bitDepth});
            // (pngtopam keeps a grey of 2 or 4 bits at its own maxval.)
            ASSERT_EQ(run("pngtopam " + quote(dir.path("a.png")) + " | pamdepth 255 2>/dev/null | ppmtoppm > " +
                          quote(dir.path("back.ppm")) + " 2>/dev/null"),
                      0);
            Rgb back;
            ASSERT_TRUE(readPpm(dir.path("back.ppm"), back));
            EXPECT_EQ(back, original) << level;
        }
    }
    EXPECT_GE(forms.size(), 5u) << "the files cover few of the forms";
}

// --threshold and --dither decide which greys of the ramp become ink.
TEST(Convert, ThresholdAndDitherChooseTheInk) {
    ScratchDir dir;
    const fs::path ramp = kSamples / "greys.img"; // rows 0..31: level 255 - x
    // One plane is asked for: by default the greys would keep their 8 planes.
    const auto inkInRow = [&](const std::string &options, int y) {
        convert(ramp, dir.path("ink.img"), dir, "--planes 1 " + options);
        const LoadOutcome o = loadImage(dir.path("ink.img"));
        EXPECT_EQ(o.loadResult, FLT_SUCCESS);
        std::vector<bool> ink;
        for (int x = 0; x < 256; ++x) ink.push_back(o.rows[static_cast<size_t>(y)].bytes[x / 8] >> (7 - x % 8) & 1);
        return ink;
    };
    const auto count = [](const std::vector<bool> &v, int from, int to) {
        return std::count(v.begin() + from, v.begin() + to, true);
    };
    // Ink where the level is below the threshold: level < 128 is x > 127.
    for (const auto &[options, firstInk] : std::vector<std::pair<std::string, int>>{
             {"", 128}, {"--threshold 50", 128}, {"--threshold=75", 64}, {"--threshold 0", 256}, {"--threshold 100", 1}}) {
        SCOPED_TRACE(options);
        const auto ink = inkInRow(options, 5);
        EXPECT_EQ(count(ink, 0, firstInk), 0);
        EXPECT_EQ(count(ink, firstInk, 256), 256 - firstInk);
    }
    // Error diffusion over the whole ramp: about half ink, with ink in the
    // light half and paper in the dark half.
    convert(ramp, dir.path("dither.img"), dir, "--planes 1 --dither");
    const LoadOutcome d = loadImage(dir.path("dither.img"));
    ASSERT_EQ(d.loadResult, FLT_SUCCESS);
    long ink = 0, lightInk = 0, darkPaper = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 256; ++x) {
            const bool set = d.rows[static_cast<size_t>(y)].bytes[x / 8] >> (7 - x % 8) & 1;
            ink += set;
            if (x < 128 && set) ++lightInk;
            if (x >= 128 && !set) ++darkPaper;
        }
    EXPECT_NEAR(static_cast<double>(ink) / (32 * 256), 0.5, 0.03);
    EXPECT_GT(lightInk, 0);
    EXPECT_GT(darkPaper, 0);
}

// The committed samples are what the generator draws.
TEST(Samples, MatchTheGenerator) {
    ScratchDir dir;
    ASSERT_EQ(run(quote(std::string(MAKE_SAMPLES)) + " " + quote(dir.path("")) + " " + quote(modulePath())), 0);
    for (const char *name : {"drawing.img", "colours.img", "sunset.img", "greys.img"}) {
        SCOPED_TRACE(name);
        const Bytes made = readFile(dir.path(name));
        EXPECT_GT(made.size(), 16u);
        EXPECT_LT(made.size(), 8192u) << "samples are kept small";
        EXPECT_EQ(made, readFile(kSamples / name)) << "run the regenerate_samples target and commit the result";
    }
}

} // namespace
