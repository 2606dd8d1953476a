// `gemimg convert --planes`: the depth auto picks, colour reduction with
// libimagequant, one plane by the threshold or dither, and every shared sample through PNG and
// back to GEM with the same picture and no more bytes than it had.
#include <gtest/gtest.h>

#include <cmath>
#include <png.h>
#include <random>
#include <set>

#include "gemimg/codec.h"
#include "support/files.h"
#include "support/oracles.h"
#include "tool.h"
#include "cli/image/bitmap.h"
#include "fixtures/filter_host.h"
#include "fixtures/filter_files.h"

using namespace e2e;
using testing_support::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Runs the convert and info commands on generated and sample pictures and checks that the GEM
// files written hold the picture that went in. Pictures are compared as packed 3-byte RGB with a
// size, got by three routes: the codec library, ffmpeg, and a PPM the tool writes. Plane count and
// header kind are read straight from the file's big-endian words, so they don't rest on a decoder.
// A decode that fails gives a picture of size 0 x 0, which then fails the comparison. Each test
// works in its own scratch directory, and loops overwrite the same file names from case to case.
uint16_t wordAt(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The defaults match no GEM file a test expects: a file too short to read keeps 0 planes and so
// fails the check on its depth.
struct FileFacts {
    int planes = 0;
    bool ximg = false;
};

FileFacts factsOf(const fs::path &file) {
    const Bytes b = testing_support::readFile(file);
    FileFacts f;
    // The plain GEM header is eight words, 16 bytes. With fewer, the word reads below could run
    // past the end of the buffer.
    if (b.size() < 16) return f;
    f.planes = wordAt(b, 4);
    // The marker counts only when the header length, word 1, is more than 8 words. Without that
    // test, picture data straight after a plain header could pass for a marker if it began with
    // the same four letters. The size test comes first so that the range of bytes 16 to 19 exists.
    f.ximg = b.size() >= 20 && std::string(b.begin() + 16, b.begin() + 20) == "XIMG" && wordAt(b, 2) > 8;
    return f;
}

// The picture of a GEM file through our codec library, or an empty one.
Rgb codecPicture(const fs::path &file) {
    const Bytes b = testing_support::readFile(file);
    Rgb r;
    gemimg_ctx *c = gemimg_ctx_new();
    gemimg_set_buffer(c, b.data(), b.size());
    gemimg_info info{};
    size_t size = 0;
    // The order matters: the header must parse before a size is asked for, and the size sets the
    // buffer the decode fills. A failure at either step leaves r empty.
    if (gemimg_get_info(c, &info) == GEMIMG_OK && gemimg_decoded_size(c, GEMIMG_FMT_RGB8, &size) == GEMIMG_OK) {
        r.pixels.assign(size, 0);
        if (gemimg_decode_image(c, r.pixels.data(), size, GEMIMG_FMT_RGB8) == GEMIMG_OK) {
            r.width = static_cast<int>(info.width);
            r.height = static_cast<int>(info.height);
        } else {
            // Drops whatever a failed decode left in the buffer, so that no half-decoded picture
            // gets compared.
            r.pixels.clear();
        }
    }
    gemimg_ctx_free(c);
    return r;
}

// The picture ffmpeg shows of a GEM file.
Rgb ffmpegPicture(const fs::path &file, int width, int height) {
    Rgb r;
    // The caller gives the size, and the result takes it only on success. A failure leaves 0 x 0,
    // which cannot equal a real picture.
    if (testing_support::ffmpegRgb(file, width, height, r.pixels)) {
        r.width = width;
        r.height = height;
    }
    return r;
}

// The picture of any file the tool reads, through a PPM it writes.
Rgb toolPicture(const fs::path &file, const ScratchDir &dir) {
    const fs::path ppm = dir.path("picture.ppm");
    convert(file, ppm, dir);
    Rgb rgb;
    EXPECT_TRUE(readPpm(ppm, rgb)) << ppm;
    // The name is the same for every call, so the file goes away at once. A later conversion that
    // writes nothing then can't be mistaken for this picture.
    fs::remove(ppm);
    return rgb;
}

// Packs each pixel into one number, so that 1, 2, 3 becomes 0x010203, and counts the different
// ones. Bytes after the last whole pixel are ignored, and an empty picture has 0 colours.
size_t colourCount(const Rgb &p) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 2 < p.pixels.size(); i += 3)
        seen.insert(uint32_t{p.pixels[i]} << 16 | uint32_t{p.pixels[i + 1]} << 8 | p.pixels[i + 2]);
    return seen.size();
}

// Peak signal to noise ratio of b against a, in dB, over all channels.
double psnr(const Rgb &a, const Rgb &b) {
    double squares = 0;
    // Runs over the length of a and indexes b with it, so b must be at least as long and a must
    // not be empty. The caller asserts equal sizes first.
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        squares += d * d;
    }
    const double mse = squares / static_cast<double>(a.pixels.size());
    // Equal pictures have no error to divide by, so they get a fixed 99. Otherwise a mean squared
    // error of 65.025, for example, gives 10 * log10(1000) = 30 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// An RGB PNG of width x height whose pixel i takes colour colours[f(i)].
void writeColours(const fs::path &file, int width, int height, const std::vector<std::array<uint8_t, 3>> &colours) {
    PngPicture png;
    png.width = width;
    png.height = height;
    png.colourType = PNG_COLOR_TYPE_RGB;
    // Seeded by the number of colours, so the same list and size give the same picture on every
    // run.
    std::mt19937 rng(static_cast<uint32_t>(colours.size()));
    for (int y = 0; y < height; ++y) {
        Bytes row;
        for (int x = 0; x < width; ++x) {
            // Every colour at least once, then blocks of colour with noise.
            const size_t i = static_cast<size_t>(y * width + x);
            // Blocks are 5 wide and 3 high, and about one pixel in four takes a random colour
            // instead. With 3 colours, the pixel at x 12, y 7 has 12/5 + 7/3 = 4, which is colour
            // 1. The picture needs at least as many pixels as colours for all of them to appear: a
            // thousand fit in 40 x 30 = 1200.
            const auto &c = colours[i < colours.size() ? i : (x / 5 + y / 3 + (rng() % 4 == 0 ? rng() : 0)) % colours.size()];
            row.insert(row.end(), c.begin(), c.end());
        }
        png.rows.push_back(row);
    }
    writePng(file, png);
}

// With blackAndWhite the list is white, plus black when n is 2. Otherwise 67 is odd, so red runs
// through 256 values before it repeats, and blue then steps on: colour 0 is 0, 255, 7 and colour
// 256 is 0, 255, 47. Colour 0 is neither black nor white, so even one such colour needs a palette.
std::vector<std::array<uint8_t, 3>> distinctColours(size_t n, bool blackAndWhite = false) {
    std::vector<std::array<uint8_t, 3>> c;
    if (blackAndWhite) {
        c.push_back({255, 255, 255});
        if (n == 2) c.push_back({0, 0, 0});
        return c;
    }
    for (size_t i = 0; i < n; ++i)
        c.push_back({static_cast<uint8_t>(i * 67 % 256), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 256 * 40 + 7)});
    return c;
}

// ---- auto ---------------------------------------------------------------------------

TEST(Planes, AutoPicksTheFewestPlanesThatKeepThePicture) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    // The counts sit on both sides of each limit: 2 and 3, 4 and 5, 16 and 17, 256 and 257. Five
    // colours go to 4 planes because 3 is not a depth the tool takes. Only white and black do
    // without the XIMG header, as other colours need their palette stored.
    const struct {
        const char *name;
        size_t colours;
        bool blackAndWhite;
        int planes;
        bool ximg;
    } cases[] = {
        {"white", 1, true, 1, false},         {"black and white", 2, true, 1, false},
        {"one colour", 1, false, 1, true},    {"two colours", 2, false, 1, true},
        {"three colours", 3, false, 2, true}, {"four", 4, false, 2, true},
        {"five", 5, false, 4, true},          {"sixteen", 16, false, 4, true},
        {"seventeen", 17, false, 8, true},    {"256", 256, false, 8, true},
        {"257", 257, false, 24, true},        {"a thousand", 1000, false, 24, true},
    };
    ScratchDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path png = dir.path("in.png"), img = dir.path("out.img");
        writeColours(png, 40, 30, distinctColours(c.colours, c.blackAndWhite));
        const Rgb want = toolPicture(png, dir);
        // Proves that the PNG really has the stated number of colours, for otherwise the depth
        // expected below would mean nothing.
        ASSERT_EQ(colourCount(want), c.colours);
        convert(png, img, dir); // auto is the default
        const FileFacts facts = factsOf(img);
        EXPECT_EQ(facts.planes, c.planes);
        EXPECT_EQ(facts.ximg, c.ximg);
        EXPECT_EQ(ffmpegPicture(img, 40, 30), want) << "ffmpeg";
        EXPECT_EQ(codecPicture(img), want) << "our decoder";
        // What gemimg info says of it.
        const Outcome info = gemimg("info " + quote(img), dir.path(""));
        EXPECT_EQ(info.status, 0);
        // The comma and space in front keep 4 planes from being found inside 24 planes.
        EXPECT_NE(info.out.find(", " + std::to_string(c.planes) + (c.planes == 1 ? " plane," : " planes,")),
                  std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find(c.ximg ? "XIMG header" : "plain header"), std::string::npos) << info.out;
    }
    // --planes auto says the same.
    const fs::path png = dir.path("in.png");
    // The loop left a picture of a thousand colours under this name. Five colours make auto choose
    // a palette depth, and the two files must then agree byte for byte.
    writeColours(png, 40, 30, distinctColours(5));
    convert(png, dir.path("a.img"), dir);
    convert(png, dir.path("b.img"), dir, "--planes auto");
    EXPECT_EQ(testing_support::readFile(dir.path("a.img")), testing_support::readFile(dir.path("b.img")));
}

// A true-colour photograph goes to 24 planes, shown by ffmpeg as it was.
TEST(Planes, PhotographsBecomeTrueColourThatFfmpegShowsAsTheyWere) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    ScratchDir dir;
    PngPicture png;
    // The width is no multiple of 8, 321 = 40 * 8 + 1, so a row doesn't end on a whole group of
    // eight pixels.
    png.width = 321;
    png.height = 203;
    png.colourType = PNG_COLOR_TYPE_RGB;
    std::mt19937 rng(2);
    for (int y = 0; y < png.height; ++y) {
        Bytes row;
        // Smooth waves, shifted by 30 pixels from channel to channel, with noise of -3 to 3 on
        // top. Neighbours stay close, as in a photograph, yet there are far more than 256 colours.
        for (int x = 0; x < png.width; ++x)
            for (int c = 0; c < 3; ++c)
                row.push_back(static_cast<uint8_t>(
                    std::clamp(128 + 90 * std::sin((x + 30 * c) / 40.0) * std::cos(y / 35.0) + int(rng() % 7) - 3, 0.0, 255.0)));
        png.rows.push_back(row);
    }
    const fs::path in = dir.path("photo.png"), out = dir.path("photo.img");
    writePng(in, png);
    convert(in, out, dir);
    EXPECT_EQ(factsOf(out).planes, 24);
    const Rgb want = toolPicture(in, dir);
    EXPECT_GT(colourCount(want), 256u);
    EXPECT_EQ(ffmpegPicture(out, 321, 203), want);
}

// ---- Explicit depths and colour reduction -------------------------------------------

// A photograph reduced to 2, 4 and 8 planes: at most 2^planes colours, and
// within a stated error of the original (PSNR, dB).
TEST(Planes, ReducedColoursStayFewAndClose) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    // A scanned photograph of 256 colours.
    const fs::path photo = testing_support::samplesDir() / "variants" / "th-otto__z-tools__zview_tests_img_marisa.img";
    ASSERT_TRUE(fs::exists(photo)) << photo;
    ScratchDir dir;
    const Rgb original = toolPicture(photo, dir);
    // The premise of the table: 256 colours fit 8 planes exactly but have to be reduced for 2 and
    // 4.
    ASSERT_EQ(colourCount(original), 256u);
    // Dithering spreads the error of a pixel over its neighbours, which costs accuracy pixel by
    // pixel, so its floor is 1 dB lower. The 99 for 8 planes is what psnr returns for an exact
    // copy.
    const struct {
        int planes;
        const char *dither;
        double leastPsnr;
    } cases[] = {{2, "", 21.0}, {2, "--dither", 20.0}, {4, "", 29.0}, {4, "--dither", 28.0}, {8, "", 99.0}};
    Bytes plain4, dithered4;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + " planes " + c.dither);
        const fs::path out = dir.path("q.img");
        convert(photo, out, dir, "--planes " + std::to_string(c.planes) + " " + c.dither);
        const FileFacts facts = factsOf(out);
        EXPECT_EQ(facts.planes, c.planes);
        EXPECT_TRUE(facts.ximg);
        const Rgb back = ffmpegPicture(out, original.width, original.height);
        // Must stop the test here, since psnr reads back at every index of original.
        ASSERT_EQ(back.pixels.size(), original.pixels.size());
        EXPECT_EQ(codecPicture(out), back) << "our decoder agrees with ffmpeg";
        EXPECT_LE(colourCount(back), size_t{1} << c.planes);
        const double db = psnr(original, back);
        std::printf("%d planes%s: %zu colours, PSNR %.2f dB\n", c.planes, *c.dither ? " dithered" : "", colourCount(back), db);
        EXPECT_GE(db, c.leastPsnr);
        // The next case overwrites the output file, so the two 4-plane files are kept in memory
        // for the comparison after the loop.
        if (c.planes == 4) (*c.dither ? dithered4 : plain4) = testing_support::readFile(out);
    }
    EXPECT_NE(plain4, dithered4) << "--dither changes the picture";
}

// Three colours would get 2 planes from auto, so both depths here show that an explicit value wins
// over the smallest fit without changing a pixel.
TEST(Planes, TrueColourOnRequestKeepsAnyPicture) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    ScratchDir dir;
    const fs::path png = dir.path("few.png"), img = dir.path("few.img");
    writeColours(png, 33, 9, distinctColours(3));
    convert(png, img, dir, "--planes 24");
    EXPECT_EQ(factsOf(img).planes, 24);
    EXPECT_EQ(ffmpegPicture(img, 33, 9), toolPicture(png, dir));
    // And a depth with room for the colours keeps them all.
    convert(png, img, dir, "--planes 8");
    EXPECT_EQ(factsOf(img).planes, 8);
    EXPECT_EQ(codecPicture(img), toolPicture(png, dir));
}

// --planes 1 takes the filter's threshold or dither: the same pixels as
// fltSave writes, now coded by the codec's encoder, in no more bytes.
TEST(Planes, OnePlaneIsTheFiltersThresholdOrDitherThroughTheCodec) {
    ScratchDir dir;
    const fs::path photo = testing_support::samplesDir() / "variants" / "th-otto__z-tools__zview_tests_img_dupy256.img";
    std::string error;
    const auto filter = filter_host::FilterModule::open(modulePath(), error);
    ASSERT_TRUE(filter) << error;
    // Pairs each option string with the settings the filter gets for it. The first pair ties the
    // tool's defaults to those of MonoOptions.
    for (const auto &[options, mono] :
         std::vector<std::pair<std::string, image::MonoOptions>>{{"", {}},
                                                                  {"--threshold 30", {30, image::MonoMethod::threshold}},
                                                                  {"--dither", {50, image::MonoMethod::dither}}}) {
        SCOPED_TRACE(options);
        convert(photo, dir.path("tool.img"), dir, "--planes 1 " + options);
        image::Bitmap bitmap;
        ASSERT_TRUE(filter_host::loadGem(*filter, photo.string(), bitmap).ok());
        ASSERT_TRUE(filter_host::saveGem(*filter, dir.path("filter.img").string(), bitmap, mono).ok());
        const Bytes tool = testing_support::readFile(dir.path("tool.img"));
        const Bytes saved = testing_support::readFile(dir.path("filter.img"));
        EXPECT_EQ(codecPicture(dir.path("tool.img")), codecPicture(dir.path("filter.img")));
        EXPECT_LE(tool.size(), saved.size());
        // The tool's file is the codec's encoding of those pixels.
        gemimg_ctx *c = gemimg_ctx_new();
        gemimg_set_buffer(c, saved.data(), saved.size());
        gemimg_info info{};
        ASSERT_EQ(gemimg_get_info(c, &info), GEMIMG_OK);
        // One bit a pixel, rounded up to whole bytes for each row: a width of 33 takes 5 bytes.
        Bytes rows(size_t{(info.width + 7) / 8} * info.height);
        ASSERT_EQ(gemimg_decode_image(c, rows.data(), rows.size(), GEMIMG_FMT_NATIVE), GEMIMG_OK);
        gemimg_ctx_free(c);
        gemimg_image im{};
        im.width = info.width;
        im.height = info.height;
        im.bits_per_pixel = 1;
        im.rows = rows.data();
        im.stride = (info.width + 7) / 8;
        // The resolution is carried over because the last check compares whole files, headers
        // included.
        im.x_dpi = info.x_dpi;
        im.y_dpi = info.y_dpi;
        Bytes encoded;
        ASSERT_EQ(gemimg_encode_image(
                      &im, nullptr,
                      [](void *user, const void *data, size_t n) {
                          auto *out = static_cast<Bytes *>(user);
                          // The encoder hands over its output in pieces, so each is appended.
                          // Returning 0 lets it go on.
                          out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
                          return 0;
                      },
                      &encoded),
                  GEMIMG_OK);
        EXPECT_EQ(tool, encoded);
    }
}

TEST(Planes, OtherValuesAreUsageErrors) {
    ScratchDir dir;
    const fs::path png = dir.path("in.png");
    writeColours(png, 4, 4, distinctColours(3));
    // The list has numbers between and below the depths that work, and a word that merely starts
    // with auto, which a prefix match would let through.
    for (const std::string bad : {"3", "16", "0", "auto1", "", "-1"}) {
        const Outcome o = gemimg("convert --planes " + quote(bad) + " " + quote(png) + " " + quote(dir.path("o.img")),
                                 dir.path(""));
        EXPECT_EQ(o.status, 2) << bad;
        EXPECT_NE(o.err.find("--planes"), std::string::npos) << o.err;
        // The arguments must be refused before the output is opened, so not even an empty file may
        // be left.
        EXPECT_FALSE(fs::exists(dir.path("o.img")));
    }
}

// ---- Every sample through PNG and back --------------------------------------------

// Every shared sample and variant: IMG -> PNG -> IMG (auto)
// gives the same picture through our decoder and through ffmpeg, and the
// files written are no larger in all than the originals.
TEST(Planes, SamplesComeBackThroughPngNoLarger) {
    ASSERT_TRUE(testing_support::haveCommand("ffmpeg")) << "ffmpeg is needed (scripts/test installs it)";
    const auto samples = testing_support::picturedSamples();
    ASSERT_FALSE(samples.empty()) << "the shared samples are missing";
    ScratchDir dir;
    size_t before = 0, after = 0, count = 0;
    for (const auto &s : samples) {
        SCOPED_TRACE(s.sample.file);
        const fs::path png = dir.path("s.png"), img = dir.path("s.img");
        convert(s.path, png, dir);
        const Rgb original = toolPicture(png, dir);
        // The reference comes from the PNG, not from the sample, so it is first tied to the
        // sample's known hash. An error in the first conversion would otherwise be carried into
        // both sides of the checks below.
        ASSERT_EQ(testing_support::sha256Hex(original.pixels), s.sample.rgbSha256) << "the PNG holds the picture";
        convert(png, img, dir);
        EXPECT_EQ(ffmpegPicture(img, original.width, original.height), original) << "ffmpeg";
        EXPECT_EQ(codecPicture(img), original) << "our decoder";
        // Sizes are summed and compared only at the end: a single file may grow as long as the
        // whole set doesn't.
        before += fs::file_size(s.path);
        after += fs::file_size(img);
        ++count;
    }
    EXPECT_EQ(count, samples.size());
    EXPECT_LE(after, before);
    std::printf("%zu samples through PNG: %zu bytes as found, %zu written (%.1f %%)\n", count, before, after,
                100.0 * static_cast<double>(after) / static_cast<double>(before));
}

} // namespace
