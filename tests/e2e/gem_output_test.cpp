// GEM files the tool writes, all through the codec's streaming encoder: the
// same bytes for the same picture whatever format it came in, both
// resolutions kept, neither the filter module nor its kernel library opened,
// and PBM to GEM in memory that does not grow with the height.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "gemimg/codec.h"
#include "support/files.h"
#include "tool.h"

using namespace e2e;
using testing_support::Pbm;
using testing_support::ScratchDir;
namespace fs = std::filesystem;

namespace {

const fs::path kSamples = SAMPLES_SOURCE_DIR;

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool black(const Pbm &p, int x, int y) {
    return (p.rows[static_cast<size_t>(y) * static_cast<size_t>((p.width + 7) / 8) + static_cast<size_t>(x / 8)] >>
            (7 - x % 8)) & 1;
}

// The black-and-white picture in every format the tool reads: PBM (raw and
// plain), PGM, PPM, PAM, and PNG as grey, as RGB and as a 1-bit palette,
// none with a resolution unless physDpi is given for the PNGs.
std::vector<fs::path> everyFormat(const Pbm &p, const ScratchDir &dir, int physDpi = 0) {
    std::vector<fs::path> files;
    const size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
    files.push_back(dir.write("raw.pbm", testing_support::encodePbm(p)));
    std::string plain = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    Bytes grey, rgb;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const bool b = black(p, x, y);
            plain += b ? "1 " : "0 ";
            grey.push_back(b ? 0 : 255);
            rgb.insert(rgb.end(), 3, b ? 0 : 255);
        }
        plain += "\n";
    }
    files.push_back(dir.write("plain.pbm", text(plain)));
    const std::string size = std::to_string(w) + " " + std::to_string(h);
    files.push_back(dir.write("grey.pgm", text("P5\n" + size + "\n255\n") + grey));
    files.push_back(dir.write("colour.ppm", text("P6\n" + size + "\n255\n") + rgb));
    files.push_back(dir.write("grey.pam", text("P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                                              "\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n") + grey));
    PngPicture g, c, one;
    for (const auto &[png, depth, type] : {std::tuple{&g, 8, PNG_COLOR_TYPE_GRAY}, std::tuple{&c, 8, PNG_COLOR_TYPE_RGB},
                                           std::tuple{&one, 1, PNG_COLOR_TYPE_PALETTE}}) {
        png->width = p.width;
        png->height = p.height;
        png->bitDepth = depth;
        png->colourType = type;
    }
    one.palette = {PaletteEntry{0, 0, 0, 0}, PaletteEntry{255, 255, 255, 0}};
    for (PngPicture *png : {&g, &c, &one}) png->physDpi = physDpi;
    for (size_t y = 0; y < h; ++y) {
        g.rows.emplace_back(grey.begin() + static_cast<long>(y * w), grey.begin() + static_cast<long>((y + 1) * w));
        c.rows.emplace_back(rgb.begin() + static_cast<long>(3 * y * w), rgb.begin() + static_cast<long>(3 * (y + 1) * w));
        // Palette entry 0 is black: the PBM's bits complemented.
        Bytes row(p.rows.begin() + static_cast<long>(y * ((w + 7) / 8)),
                  p.rows.begin() + static_cast<long>((y + 1) * ((w + 7) / 8)));
        for (uint8_t &b : row) b = static_cast<uint8_t>(~b);
        one.rows.push_back(row);
    }
    for (const auto &[name, png] : {std::pair{"grey.png", &g}, std::pair{"colour.png", &c}, std::pair{"one.png", &one}}) {
        writePng(dir.path(name), *png);
        files.push_back(dir.path(name));
    }
    return files;
}

// One picture, every format it comes in, the same .img bytes: with the
// planes auto picks and with --planes 1, without a resolution (150 dpi) and
// with --dpi or the PNG's pHYs.
TEST(GemOutput, SameBytesWhateverTheInputFormat) {
    ScratchDir dir;
    std::mt19937 rng(23);
    const Pbm page = testing_support::randomPage(rng, 203, 150);
    const auto filesOf = [&](int physDpi) { return everyFormat(page, dir, physDpi); };
    const struct {
        const char *name;
        int physDpi;
        std::string options;
    } cases[] = {
        {"no resolution", 0, ""},
        {"no resolution, one plane", 0, "--planes 1"},
        {"--dpi 254", 0, "--dpi 254"},
        {"--dpi 254, one plane", 0, "--dpi 254 --planes 1 --dither"},
    };
    Bytes first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes want;
        for (const fs::path &in : filesOf(c.physDpi)) {
            SCOPED_TRACE(in.filename().string());
            convert(in, dir.path("out.img"), dir, c.options);
            const Bytes got = testing_support::readFile(dir.path("out.img"));
            if (want.empty()) want = got;
            EXPECT_EQ(got, want);
        }
        gemimg_info info{};
        gemimg_ctx *ctx = gemimg_ctx_new();
        gemimg_set_buffer(ctx, want.data(), want.size());
        ASSERT_EQ(gemimg_get_info(ctx, &info), GEMIMG_OK);
        gemimg_ctx_free(ctx);
        EXPECT_EQ(info.kind, GEMIMG_KIND_PLAIN);
        EXPECT_EQ(info.planes, 1u);
        EXPECT_EQ(info.x_dpi, c.options.find("--dpi") != std::string::npos ? 254u : 150u);
        if (first.empty()) first = want;
    }
    // PNGs that carry 254 dpi give the file of --dpi 254.
    convert(filesOf(0)[0], dir.path("dpi.img"), dir, "--dpi 254");
    for (const fs::path &png : filesOf(254)) {
        if (png.extension() != ".png") continue;
        convert(png, dir.path("phys.img"), dir);
        EXPECT_EQ(testing_support::readFile(dir.path("phys.img")), testing_support::readFile(dir.path("dpi.img")))
            << png.filename();
    }
    // Auto and --planes 1 agree for black and white.
    convert(filesOf(0)[0], dir.path("one.img"), dir, "--planes 1");
    EXPECT_EQ(testing_support::readFile(dir.path("one.img")), first);
}

int writeBytes(void *user, const void *data, size_t n) {
    auto *out = static_cast<Bytes *>(user);
    out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
    return 0;
}

// A picture of 150 x 68 dpi keeps both resolutions, at one plane and at the
// planes it needs, and back through PNG.
TEST(GemOutput, BothResolutionsKept) {
    ScratchDir dir;
    gemimg_image im{};
    im.width = 40;
    im.height = 30;
    im.bits_per_pixel = 8;
    im.palette_size = 256;
    for (uint32_t i = 0; i < 256; ++i) im.palette[i][0] = im.palette[i][1] = im.palette[i][2] = static_cast<uint8_t>(i);
    Bytes rows(size_t{40} * 30);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7);
    im.rows = rows.data();
    im.stride = 40;
    im.x_dpi = 150;
    im.y_dpi = 68;
    Bytes file;
    ASSERT_EQ(gemimg_encode_image(&im, nullptr, writeBytes, &file), GEMIMG_OK);
    const fs::path in = dir.write("in.img", file);
    for (const std::string options : {"--planes 1", "--planes 1 --dither", "", "--planes 4"}) {
        SCOPED_TRACE(options);
        convert(in, dir.path("out.img"), dir, options);
        const Outcome o = gemimg("info " + quote(dir.path("out.img")), dir.path(""));
        EXPECT_NE(o.out.find("150 x 68 dpi"), std::string::npos) << o.out;
    }
    convert(in, dir.path("out.png"), dir);
    convert(dir.path("out.png"), dir.path("back.img"), dir, "--planes 1");
    EXPECT_NE(gemimg("info " + quote(dir.path("back.img")), dir.path("")).out.find("150 x 68 dpi"), std::string::npos);
}

// A regular file is read from memory, a pipe as a stream, and standard
// input that is a regular file from where it stands: the same pictures and
// the same messages for every sample, whole and cut short.
TEST(GemInput, FromMemoryAndFromAStreamAlike) {
    ScratchDir dir;
    for (const char *name : {"sunset.img", "drawing.img", "colours.img"}) {
        SCOPED_TRACE(name);
        const Bytes whole = testing_support::readFile(kSamples / name);
        for (const size_t keep : {whole.size(), whole.size() / 2, size_t{20}, size_t{3}}) {
            SCOPED_TRACE(keep);
            const Bytes part(whole.begin(), whole.begin() + static_cast<long>(keep));
            const fs::path file = dir.write("in.img", part);
            const fs::path skipped = dir.write("skipped.img", text("junk!!!") + part);
            const Outcome mapped = gemimg("convert --to ppm " + quote(file) + " -", dir.path(""), Shell{"", "", "< /dev/null", "", ""});
            const std::string convert = "convert --from img --to ppm - -";
            const Outcome piped = gemimg(convert, dir.path(""), Shell{"cat " + quote(file) + " | ", "", "", "", ""});
            const Outcome offset = gemimg(convert, dir.path(""),
                                          Shell{"{ head -c 7 > /dev/null; ", "", "", "", "; } < " + quote(skipped)});
            EXPECT_EQ(mapped.status, piped.status);
            EXPECT_EQ(offset.status, piped.status);
            EXPECT_TRUE(mapped.out == piped.out && offset.out == piped.out) << "the same picture";
            const auto tail = [](const std::string &err) { return err.substr(err.find(':', 8)); };
            if (piped.status != 0) {
                EXPECT_EQ(tail(mapped.err), tail(piped.err));
                EXPECT_EQ(tail(offset.err), tail(piped.err));
            }
        }
    }
}

// A regular file past the 16 MiB read at once goes as a stream, to the same
// picture.
TEST(GemInput, LargeFilesAsAStream) {
    ScratchDir dir;
    std::mt19937 rng(17);
    gemimg_image im{};
    im.width = 2000;
    im.height = 3000;
    im.bits_per_pixel = 24;
    Bytes rows(size_t{3} * im.width * im.height);
    for (uint8_t &b : rows) b = static_cast<uint8_t>(rng());
    im.rows = rows.data();
    im.stride = size_t{3} * im.width;
    Bytes file;
    ASSERT_EQ(gemimg_encode_image(&im, nullptr, writeBytes, &file), GEMIMG_OK);
    ASSERT_GT(file.size(), size_t{16} << 20);
    const fs::path big = dir.write("big.img", file);
    file = {};
    convert(big, dir.path("big.ppm"), dir);
    const Bytes ppm = testing_support::readFile(dir.path("big.ppm"));
    const std::string head = "P6\n2000 3000\n255\n";
    ASSERT_EQ(ppm.size(), head.size() + rows.size());
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), ppm.begin() + static_cast<long>(head.size())));
}

// What the tool opens, as strace sees it: every conversion to and from GEM
// files, and info, open no filter module and no kernel library.
TEST(GemOutput, OpensNeitherTheFilterNorItsKernel) {
    ASSERT_TRUE(testing_support::haveCommand("strace")) << "strace is needed (scripts/test installs it)";
    ScratchDir dir;
    const fs::path log = dir.path("trace.log");
    ASSERT_EQ(testing_support::run("strace -f -qq -o " + quote(log) + " -e trace=open,openat true"), 0)
        << "strace cannot trace processes here";
    std::mt19937 rng(5);
    const fs::path pbm = dir.write("in.pbm", testing_support::encodePbm(testing_support::randomPage(rng, 64, 80)));
    const fs::path img = kSamples / "sunset.img";
    const std::vector<std::string> runs = {
        "convert " + quote(pbm) + " " + quote(dir.path("a.img")),
        "convert --planes 1 " + quote(img) + " " + quote(dir.path("b.img")),
        "convert " + quote(img) + " " + quote(dir.path("c.png")),
        "convert " + quote(dir.path("c.png")) + " " + quote(dir.path("d.img")),
        "convert --planes 8 " + quote(dir.path("c.png")) + " " + quote(dir.path("e.img")),
        "convert --from img " + quote(std::string("-")) + " " + quote(dir.path("f.img")),
        "info " + quote(img),
    };
    for (const std::string &args : runs) {
        SCOPED_TRACE(args);
        const std::string stdinFile = args.find("--from img") != std::string::npos ? "< " + quote(img) : "< /dev/null";
        // LeakSanitizer cannot run under ptrace; the other tests look for leaks.
        const Outcome o = gemimg(args, dir.path(""),
                                 Shell{"strace -f -qq -o " + quote(log) + " -e trace=open,openat ",
                                       "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0", stdinFile, "", ""});
        ASSERT_EQ(o.status, 0) << o.err;
        const Bytes b = testing_support::readFile(log);
        const std::string trace(b.begin(), b.end());
        ASSERT_NE(trace.find("openat("), std::string::npos) << "the trace shows the tool's opens";
        EXPECT_EQ(trace.find("libgemimg-filter"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("libtavcore"), std::string::npos) << trace;
    }
}

// PBM to GEM goes a row at a time: 65,535 rows take at most 2 MB more than
// 1,000 (bounded by the rows the encoder holds, its 64 sample rows and the
// bands of its threads, not by the height).
TEST(GemOutput, PbmToGemInMemoryFlatInTheHeight) {
    ScratchDir dir;
    std::mt19937 rng(11);
    long peak[2] = {0, 0};
    const int heights[2] = {1000, 65535};
    for (int i = 0; i < 2; ++i) {
        fs::path in;
        {
            Pbm p;
            p.width = 2000;
            p.height = heights[i];
            p.rows.resize(size_t{250} * static_cast<size_t>(p.height));
            for (uint8_t &b : p.rows) b = static_cast<uint8_t>(rng() & rng()); // mostly white noise
            in = dir.write("tall.pbm", testing_support::encodePbm(p));
        }
        // GNU time runs the tool from a small process of its own, so that the
        // peak is the tool's alone.
        const fs::path used = dir.path("peak.txt");
        const Outcome run = gemimg("convert " + quote(in) + " " + quote(dir.path("tall.img")), dir.path(""),
                                   Shell{"/usr/bin/time -f %M -o " + quote(used) + " ", "", "< /dev/null", "", ""});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes kib = testing_support::readFile(used);
        peak[i] = std::stol(std::string(kib.begin(), kib.end()));
        const Outcome o = gemimg("info " + quote(dir.path("tall.img")), dir.path(""));
        EXPECT_NE(o.out.find("2000 x " + std::to_string(heights[i]) + ", 1 plane"), std::string::npos) << o.out;
    }
    std::printf("peak memory: %ld KiB at 1,000 rows, %ld KiB at 65,535\n", peak[0], peak[1]);
    EXPECT_LE(peak[1], peak[0] + 2048);
}

// With --planes 2, 4 or 8, a palette picture that fits goes a row at a time
// with its palette as it stands, and --planes 24 takes any picture so: the
// same pictures, the palette in its order, and memory flat in the height
// (the input comes through a pipe, so that no mapped file counts).
TEST(GemOutput, ExplicitPlanesStreamPalettesThatFit) {
    ScratchDir dir;
    const fs::path sunset = kSamples / "sunset.img"; // 4 planes, XIMG palette
    gemimg_info in{};
    {
        const Bytes b = testing_support::readFile(sunset);
        gemimg_ctx *c = gemimg_ctx_new();
        gemimg_set_buffer(c, b.data(), b.size());
        ASSERT_EQ(gemimg_get_info(c, &in), GEMIMG_OK);
        gemimg_ctx_free(c);
    }
    convert(sunset, dir.path("want.ppm"), dir);
    const Bytes want = testing_support::readFile(dir.path("want.ppm"));
    for (const char *planes : {"4", "8", "24"}) {
        SCOPED_TRACE(planes);
        convert(sunset, dir.path("out.img"), dir, std::string("--planes ") + planes);
        const Bytes out = testing_support::readFile(dir.path("out.img"));
        gemimg_ctx *c = gemimg_ctx_new();
        gemimg_set_buffer(c, out.data(), out.size());
        gemimg_info info{};
        ASSERT_EQ(gemimg_get_info(c, &info), GEMIMG_OK);
        gemimg_ctx_free(c);
        EXPECT_EQ(info.planes, static_cast<uint32_t>(std::stoi(planes)));
        if (info.planes <= 8) {
            for (uint32_t i = 0; i < in.palette_size; ++i)
                EXPECT_EQ(0, std::memcmp(info.palette[i], in.palette[i], 3)) << "entry " << i;
        }
        convert(dir.path("out.img"), dir.path("got.ppm"), dir);
        EXPECT_EQ(testing_support::readFile(dir.path("got.ppm")), want);
    }

    // A tall 4-plane file of noise, through a pipe, at 20,000 rows and
    // 65,535: both large enough for the encoder to start its threads, whose
    // bands take a few megabytes whatever the height.
    std::mt19937 rng(7);
    long peak[2][2] = {};
    const uint32_t heights[2] = {20000, 65535};
    for (int i = 0; i < 2; ++i) {
        gemimg_image im{};
        im.width = 200;
        im.height = heights[i];
        im.bits_per_pixel = 4;
        im.palette_size = 16;
        for (uint32_t e = 0; e < 16; ++e) im.palette[e][0] = im.palette[e][1] = im.palette[e][2] = static_cast<uint8_t>(e * 17);
        Bytes rows(size_t{100} * im.height);
        for (uint8_t &b : rows) b = static_cast<uint8_t>(rng());
        im.rows = rows.data();
        im.stride = 100;
        Bytes file;
        ASSERT_EQ(gemimg_encode_image(&im, nullptr, writeBytes, &file), GEMIMG_OK);
        rows = {};
        const fs::path tall = dir.write("tall.img", file);
        file = {};
        for (int k = 0; k < 2; ++k) {
            const fs::path used = dir.path("peak.txt");
            const Outcome o = gemimg(std::string("convert --from img --planes ") + (k == 0 ? "4" : "24") + " - " +
                                         quote(dir.path("tall-out.img")),
                                     dir.path(""),
                                     Shell{"cat " + quote(tall) + " | /usr/bin/time -f %M -o " + quote(used) + " ", "", "",
                                           "", ""});
            ASSERT_EQ(o.status, 0) << o.err;
            const Bytes kib = testing_support::readFile(used);
            peak[k][i] = std::stol(std::string(kib.begin(), kib.end()));
        }
    }
    std::printf("peak memory, 4 planes: %ld KiB at 20,000 rows, %ld KiB at 65,535; 24 planes: %ld, %ld KiB\n",
                peak[0][0], peak[0][1], peak[1][0], peak[1][1]);
    EXPECT_LE(peak[0][1], peak[0][0] + 2048);
    EXPECT_LE(peak[1][1], peak[1][0] + 2048);
}

} // namespace
