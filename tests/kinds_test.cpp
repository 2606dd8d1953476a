// Small made files that pin the rules of each kind of header: which headers
// are accepted, the depth the host receives, the palettes, the pixel layouts
// of true colour, and records cut at the end of their plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gemimg/codec.h"
#include "support/files.h"
#include "support/filter_module.h"
#include "support/samples.h"
#include "tavcore/tavcore.h"

using namespace testing_support;

namespace {

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b(2 * ws.size());
    size_t at = 0;
    for (uint32_t w : ws) {
        b[at++] = static_cast<uint8_t>(w >> 8);
        b[at++] = static_cast<uint8_t>(w);
    }
    return b;
}

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes withWord(Bytes b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
    return b;
}

Bytes literal(const Bytes &bytes) { return Bytes{0x80, static_cast<uint8_t>(bytes.size())} + bytes; }

// n bytes counting from first by step.
Bytes counting(size_t n, uint32_t first, uint32_t step = 1) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i * step));
    return b;
}

// The header of each kind, for an image of width × height.
Bytes plain(uint16_t planes, uint16_t width, uint16_t height, uint16_t patternLength = 1, uint16_t version = 1) {
    return header({version, 8, planes, patternLength, 85, 85, width, height});
}
Bytes ninthWord(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height, uint16_t ninth) {
    return withWord(header({1, 9, planes, patternLength, 85, 85, width, height}), 16, ninth);
}
Bytes bareXimg(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height) {
    return header({1, 8, planes, patternLength, 85, 85, width, height}) + text("XIMG") + words({0}) ;
}
Bytes withLength(Bytes b, uint16_t headerWords) { return withWord(b, 2, headerWords); }
Bytes ximg11(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height) {
    return withLength(bareXimg(planes, patternLength, width, height), 11);
}
Bytes stWords(const std::array<uint16_t, 16> &palette) {
    Bytes b;
    for (uint16_t w : palette) b = b + words({w});
    return b;
}
Bytes hyperPaint(uint16_t planes, uint16_t width, uint16_t height, const std::array<uint16_t, 16> &palette) {
    return withLength(header({1, 8, planes, 1, 85, 85, width, height}), 25) + words({0x0080}) + stWords(palette);
}
Bytes sttt(uint16_t width, uint16_t height, const std::array<uint16_t, 16> &palette) {
    return withLength(header({1, 8, 4, 1, 85, 85, width, height}), 27) + text("STTT") + words({16}) + stWords(palette);
}
Bytes timg(uint16_t patternLength, uint16_t width, uint16_t height) {
    return withLength(header({3, 8, 15, patternLength, 85, 85, width, height}), 14) + text("TIMG") +
           words({3, 5, 5, 5});
}
Bytes ventura(uint16_t width, uint16_t height) { return ninthWord(1, 3, width, height, 3); }

constexpr std::array<uint16_t, 16> kStPalette = {0x0000, 0x0777, 0x0123, 0x0456, 0x0700, 0x0070, 0x0007, 0x0111,
                                                 0x0222, 0x0333, 0x0444, 0x0555, 0x0666, 0x0765, 0x0076, 0x0707};

struct Probed {
    int32_t result;
    FileInfoRecord info;
};

Probed probe(const Bytes &bytes) {
    ScratchDir dir;
    const auto file = dir.write("p.img", bytes);
    const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    Probed p{0, {}};
    ProbeRecord record{0, h, &p.info};
    p.result = filter().info(&record);
    tavClose(h);
    return p;
}

LoadOutcome load(const Bytes &bytes, int32_t readBufferSize = 4096) {
    ScratchDir dir;
    LoadOptions opt;
    opt.readBufferSize = readBufferSize;
    return loadImage(dir.write("l.img", bytes), opt);
}

// The picture as RGB through the codec library.
Bytes apiRgb(const Bytes &bytes, int *result = nullptr) {
    gemimg_ctx *ctx = gemimg_ctx_new();
    gemimg_set_buffer(ctx, bytes.data(), bytes.size());
    size_t size = 0;
    Bytes out;
    int r = gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &size);
    if (r == GEMIMG_OK) {
        out.resize(size);
        r = gemimg_decode_image(ctx, out.data(), size, GEMIMG_FMT_RGB8);
    }
    gemimg_ctx_free(ctx);
    if (result) *result = r;
    return out;
}

// ---- Which headers are read -------------------------------------------------------

struct KindCase {
    const char *name;
    Bytes bytes;
    int32_t result;
    int32_t bitsPerPixel; // checked on success
    int codecKind;        // GEMIMG_KIND_*, or the codec's error
};

Bytes tail(Bytes b) { return b + Bytes(64, 0x81); }

const KindCase kKindCases[] = {
    {"Plain1", tail(plain(1, 8, 1)), FLT_SUCCESS, 1, GEMIMG_KIND_PLAIN},
    {"Plain2GivesFourBits", tail(plain(2, 8, 1)), FLT_SUCCESS, 4, GEMIMG_KIND_PLAIN},
    {"Plain4", tail(plain(4, 8, 1)), FLT_SUCCESS, 4, GEMIMG_KIND_PLAIN},
    {"Plain8", tail(plain(8, 8, 1)), FLT_SUCCESS, 8, GEMIMG_KIND_PLAIN},
    {"VersionTwoReadsAsOne", tail(plain(4, 8, 1, 1, 2)), FLT_SUCCESS, 4, GEMIMG_KIND_PLAIN},
    {"VersionThreeWithoutTimg", tail(plain(1, 8, 1, 1, 3)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"Plain3", tail(plain(3, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"Plain5", tail(plain(5, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"Plain7", tail(plain(7, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"Plain16", tail(plain(16, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"Plain24", tail(plain(24, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    // The ninth word of a 9-word header.
    {"NinthWordOneWithFourPlanesIsGrey", tail(ninthWord(4, 1, 8, 1, 1)), FLT_SUCCESS, 4, GEMIMG_KIND_PLAIN_GREY},
    {"NinthWordOneWithOnePlaneIsPlain", tail(ninthWord(1, 1, 8, 1, 1)), FLT_SUCCESS, 1, GEMIMG_KIND_PLAIN},
    {"NinthWordThreeIsVentura", tail(ninthWord(1, 3, 8, 1, 3)), FLT_SUCCESS, 24, GEMIMG_KIND_VENTURA},
    {"NinthWordThreeWithPatternOneIsPlain", tail(ninthWord(1, 1, 8, 1, 3)), FLT_SUCCESS, 1, GEMIMG_KIND_PLAIN},
    {"NinthWordThreeWithFourPlanesIsPlain", tail(ninthWord(4, 3, 8, 1, 3)), FLT_SUCCESS, 4, GEMIMG_KIND_PLAIN},
    {"NinthWordTwoIsPlain", tail(ninthWord(4, 1, 8, 1, 2)), FLT_SUCCESS, 4, GEMIMG_KIND_PLAIN},
    // XIMG with a palette for 1, 2, 4 and 8 planes, without one for 8 to 32.
    {"Ximg2", tail(ximgImage({1, 0, 2, 1, 85, 85, 8, 1}, std::vector<uint16_t>(12, 500), {})), FLT_SUCCESS, 4, GEMIMG_KIND_XIMG},
    {"XimgBare8", tail(ximg11(8, 1, 8, 1)), FLT_SUCCESS, 8, GEMIMG_KIND_XIMG},
    {"XimgBare16", tail(ximg11(16, 2, 8, 1)), FLT_SUCCESS, 24, GEMIMG_KIND_XIMG},
    {"XimgBare24", tail(ximg11(24, 3, 8, 1)), FLT_SUCCESS, 24, GEMIMG_KIND_XIMG},
    {"XimgBare32", tail(ximg11(32, 4, 8, 1)), FLT_SUCCESS, 24, GEMIMG_KIND_XIMG},
    {"XimgBare4", tail(ximg11(4, 1, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"XimgBare15", tail(ximg11(15, 1, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"XimgBare24OfColourModel1", tail(withWord(ximg11(24, 3, 8, 1), 20, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"XimgVersion2", tail(withWord(ximg11(24, 3, 8, 1), 0, 2)), FLT_SUCCESS, 24, GEMIMG_KIND_XIMG},
    {"HyperPaint1", tail(hyperPaint(1, 8, 1, kStPalette)), FLT_SUCCESS, 1, GEMIMG_KIND_HYPERPAINT},
    {"HyperPaint2", tail(hyperPaint(2, 8, 1, kStPalette)), FLT_SUCCESS, 4, GEMIMG_KIND_HYPERPAINT},
    {"HyperPaint4", tail(hyperPaint(4, 8, 1, kStPalette)), FLT_SUCCESS, 4, GEMIMG_KIND_HYPERPAINT},
    {"HyperPaint8", tail(hyperPaint(8, 8, 1, kStPalette)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"HyperPaintWithoutItsWord", tail(withWord(hyperPaint(4, 8, 1, kStPalette), 16, 0x0081)), FLT_WRONG_FORMAT, 0,
     GEMIMG_EUNSUPPORTED},
    {"HyperPaintWordPastSt", tail(withWord(hyperPaint(4, 8, 1, kStPalette), 48, 0x1000)), FLT_WRONG_FORMAT, 0,
     GEMIMG_EUNSUPPORTED},
    {"Sttt", tail(sttt(8, 1, kStPalette)), FLT_SUCCESS, 4, GEMIMG_KIND_STTT},
    {"StttOfTwoPlanes", tail(withWord(sttt(8, 1, kStPalette), 4, 2)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"StttOf15Colours", tail(withWord(sttt(8, 1, kStPalette), 20, 15)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"StttWordPastSt", tail(withWord(sttt(8, 1, kStPalette), 52, 0xF000)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"Timg", tail(timg(1, 8, 1)), FLT_SUCCESS, 24, GEMIMG_KIND_TIMG},
    {"TimgOfVersion1", tail(withWord(timg(1, 8, 1), 0, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"TimgOf16Planes", tail(withWord(timg(1, 8, 1), 4, 16)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"TimgOf565", tail(withWord(timg(1, 8, 1), 24, 6)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"TimgOfTwoComponents", tail(withWord(timg(1, 8, 1), 20, 2)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    // GEM header words of no kind, and what is no GEM header at all.
    {"TwelvePlanes", tail(plain(12, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"ZeroPlanes", tail(plain(0, 8, 1)), FLT_WRONG_FORMAT, 0, GEMIMG_EUNSUPPORTED},
    {"HeaderLengthHighByte", tail(withLength(plain(1, 8, 1), 0x0108)), FLT_WRONG_FORMAT, 0, GEMIMG_EFORMAT},
    {"SevenWords", tail(withLength(plain(1, 8, 1), 7)), FLT_WRONG_FORMAT, 0, GEMIMG_EFORMAT},
    {"PlanesHighByte", tail(withWord(plain(1, 8, 1), 4, 0x0101)), FLT_WRONG_FORMAT, 0, GEMIMG_EFORMAT},
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class KindTest : public ::testing::TestWithParam<KindCase> {};

// The probe accepts each kind by its own rule, and the codec library says
// the same; sizeBytes follows from the depth the host receives.
TEST_P(KindTest, ProbeAndCodecAgree) {
    const KindCase &c = GetParam();
    const Probed p = probe(c.bytes);
    ASSERT_EQ(p.result, c.result);
    gemimg_ctx *ctx = gemimg_ctx_new();
    gemimg_set_buffer(ctx, c.bytes.data(), c.bytes.size());
    gemimg_info info{};
    const int r = gemimg_get_info(ctx, &info);
    gemimg_ctx_free(ctx);
    if (c.result != FLT_SUCCESS) {
        EXPECT_EQ(r, c.codecKind);
        return;
    }
    ASSERT_EQ(r, GEMIMG_OK);
    EXPECT_EQ(info.kind, c.codecKind);
    EXPECT_EQ(p.info.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(static_cast<int32_t>(info.bits_per_pixel), c.bitsPerPixel);
    EXPECT_EQ(p.info.sizeBytes, (c.bitsPerPixel * 8 + 31) / 32 * 4);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::ValuesIn(kKindCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- gemimg_probe on every prefix -------------------------------------------------

struct Said {
    int result = 0;
    int32_t kind = -1;
};

Said probeOf(const Bytes &b, size_t n) {
    Said s;
    s.result = gemimg_probe(b.data(), n, &s.kind);
    return s;
}

Said infoOf(const Bytes &b, size_t n) {
    gemimg_ctx *ctx = gemimg_ctx_new();
    gemimg_set_buffer(ctx, b.data(), n);
    gemimg_info info{};
    Said s;
    s.result = gemimg_get_info(ctx, &info);
    s.kind = s.result == GEMIMG_OK ? info.kind : -1;
    gemimg_ctx_free(ctx);
    return s;
}

// Every prefix of a file, from no bytes to the whole: the probe agrees with
// what gemimg_get_info makes of the same bytes, says "cannot tell" only
// until the header (or its first 54 bytes) is in, and once it tells, it
// tells what it tells of the whole file. The kind is set on GEMIMG_OK only.
void checkEveryPrefix(const std::string &name, const Bytes &file) {
    SCOPED_TRACE(name);
    const Said whole = probeOf(file, file.size());
    ASSERT_NE(whole.result, GEMIMG_ETRUNCATED);
    const Said wholeInfo = infoOf(file, file.size());
    if (wholeInfo.result == GEMIMG_OK || wholeInfo.result == GEMIMG_EUNSUPPORTED || wholeInfo.result == GEMIMG_EFORMAT) {
        EXPECT_EQ(whole.result, wholeInfo.result);
        EXPECT_EQ(whole.kind, wholeInfo.kind);
    }
    const size_t words = file.size() >= 4 ? 2 * size_t{static_cast<uint16_t>(file[2] << 8 | file[3])} : 0;
    const size_t tellsAt = std::max<size_t>(16, std::min<size_t>(words, 54));
    for (size_t n = 0; n <= std::min<size_t>(file.size(), 1700); ++n) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const Said p = probeOf(file, n);
        const Said g = infoOf(file, n);
        if (p.result != GEMIMG_OK) {
            ASSERT_EQ(p.kind, -1) << "the kind is set on GEMIMG_OK only";
        }
        switch (g.result) {
        case GEMIMG_OK:
            ASSERT_EQ(p.result, GEMIMG_OK);
            ASSERT_EQ(p.kind, g.kind);
            break;
        case GEMIMG_EUNSUPPORTED: ASSERT_EQ(p.result, GEMIMG_EUNSUPPORTED); break;
        case GEMIMG_EFORMAT: ASSERT_EQ(p.result, n == 0 ? GEMIMG_ETRUNCATED : GEMIMG_EFORMAT); break;
        default:
            // The input ends inside the header, or the limits: the probe
            // cannot tell yet, or tells what it tells of the whole.
            if (p.result != GEMIMG_ETRUNCATED) {
                ASSERT_EQ(p.result, whole.result);
                ASSERT_EQ(p.kind, whole.kind);
            }
        }
        if (whole.result != GEMIMG_EFORMAT && n >= tellsAt) {
            ASSERT_EQ(p.result, whole.result) << "final from " << tellsAt << " bytes";
            ASSERT_EQ(p.kind, whole.kind);
        }
        if (p.result == GEMIMG_EFORMAT) {
            ASSERT_EQ(whole.result, GEMIMG_EFORMAT) << "not GEM, then GEM";
        }
    }
}

TEST(Probe, EveryPrefixOfEveryKindAgreesWithTheHeaderReader) {
    for (const KindCase &c : kKindCases) checkEveryPrefix(c.name, c.bytes);
    // Headers longer than the 54 bytes the rules look at.
    checkEveryPrefix("Ximg4", tail(ximgImage({1, 0, 4, 1, 85, 85, 8, 1}, std::vector<uint16_t>(48, 500), {})));
    checkEveryPrefix("Ximg8", tail(ximgImage({2, 0, 8, 1, 85, 85, 8, 1}, std::vector<uint16_t>(768, 9), {})));
    checkEveryPrefix("LongUnknownHeader", tail(withLength(plain(1, 8, 1), 300) + Bytes(600, 0)));
    checkEveryPrefix("Noise", counting(100, 0x37, 91));
}

TEST(Probe, EveryPrefixOfTheSamplesAgreesWithTheHeaderReader) {
    const auto manifest = readManifest();
    ASSERT_FALSE(manifest.empty()) << "the shared samples are missing";
    size_t files = 0;
    for (const auto &folder : {samplesDir(), variantsDir()}) {
        for (const Sample &s : readManifest(folder)) {
            const Bytes file = readFile(folder / s.file);
            checkEveryPrefix(s.file, file);
            if (s.rgbSha256 != "-") {
                EXPECT_EQ(probeOf(file, std::min<size_t>(file.size(), 54)).result, GEMIMG_OK) << s.file;
            }
            ++files;
        }
    }
    EXPECT_GE(files, manifest.size());
}

// The length word of an 8-plane XIMG header, 779, has a high byte of 3:
// cut before its tag, the file is a header cut short, not "not GEM".
TEST(Probe, EightPlaneXimgCutBeforeItsTagIsTruncated) {
    const Bytes file = tail(ximgImage({1, 0, 8, 1, 85, 85, 8, 1}, std::vector<uint16_t>(768, 9), {}));
    for (size_t n = 16; n < 22; ++n) {
        EXPECT_EQ(infoOf(file, n).result, GEMIMG_ETRUNCATED) << n;
        EXPECT_EQ(probeOf(file, n).result, GEMIMG_ETRUNCATED) << n;
    }
    EXPECT_EQ(probeOf(file, 22).result, GEMIMG_ETRUNCATED) << "the header's first 54 bytes are not in";
    EXPECT_EQ(probeOf(file, 54).result, GEMIMG_OK);
    Bytes untagged = file;
    untagged[16] = 'x';
    EXPECT_EQ(probeOf(untagged, 54).result, GEMIMG_EFORMAT) << "779 words and no tag";
    EXPECT_EQ(infoOf(untagged, untagged.size()).result, GEMIMG_EFORMAT);
}

TEST(Probe, Arguments) {
    int32_t kind = 77;
    EXPECT_EQ(gemimg_probe(nullptr, 1, &kind), GEMIMG_EARG);
    EXPECT_EQ(gemimg_probe(nullptr, 0, &kind), GEMIMG_ETRUNCATED);
    EXPECT_EQ(kind, 77);
    const Bytes file = tail(plain(4, 8, 1));
    EXPECT_EQ(gemimg_probe(file.data(), file.size(), nullptr), GEMIMG_OK) << "no kind wanted";
}

// A header one word longer or shorter than its kind's rule is refused.
TEST(Kinds, HeadersOneWordOffAreRefused) {
    const struct {
        const char *name;
        Bytes header;
        std::vector<uint16_t> lengths;
    } kinds[] = {
        {"plain", plain(4, 8, 1), {7, 10}},
        {"grey", ninthWord(4, 1, 8, 1, 1), {10}},
        {"ventura", ventura(8, 1), {10}},
        {"ximg 1", ximgImage({1, 0, 1, 1, 85, 85, 8, 1}, std::vector<uint16_t>(6, 1), {}), {16, 18}},
        {"ximg 2", ximgImage({1, 0, 2, 1, 85, 85, 8, 1}, std::vector<uint16_t>(12, 1), {}), {22, 24}},
        {"ximg 4", ximgImage({1, 0, 4, 1, 85, 85, 8, 1}, std::vector<uint16_t>(48, 1), {}), {58, 60}},
        {"ximg 8", ximgImage({1, 0, 8, 1, 85, 85, 8, 1}, std::vector<uint16_t>(768, 1), {}), {778, 780}},
        {"ximg 16", ximg11(16, 2, 8, 1), {10, 12}},
        {"ximg 24", ximg11(24, 3, 8, 1), {10, 12}},
        {"ximg 32", ximg11(32, 4, 8, 1), {10, 12}},
        {"hyperpaint", hyperPaint(4, 8, 1, kStPalette), {24, 26}},
        {"sttt", sttt(8, 1, kStPalette), {26, 28}},
        {"timg", timg(1, 8, 1), {13, 15}},
    };
    for (const auto &k : kinds) {
        ASSERT_EQ(probe(tail(k.header)).result, FLT_SUCCESS) << k.name;
        for (uint16_t length : k.lengths) {
            Bytes b = withLength(k.header, length);
            b.resize(std::max(b.size(), 2 * size_t{length}), 0);
            EXPECT_EQ(probe(tail(b)).result, FLT_WRONG_FORMAT) << k.name << " of " << length << " words";
        }
    }
}

// Input that ends inside a header of a kind is cut short, not of a kind the
// codec does not read. The probe refuses it where the kind's rule looks at
// the missing bytes; an XIMG rule ends with the colour model at byte 22.
TEST(Kinds, HeadersCutShortAreTruncated) {
    const std::pair<const char *, Bytes> headers[] = {
        {"HyperPaint", hyperPaint(4, 8, 1, kStPalette)},
        {"STTT", sttt(8, 1, kStPalette)},
        {"TIMG", timg(1, 8, 1)},
        {"XIMG", ximgImage({1, 0, 4, 1, 85, 85, 8, 1}, std::vector<uint16_t>(48, 1), {})},
    };
    for (const auto &[name, h] : headers) {
        for (size_t cut : {size_t{18}, size_t{24}, h.size() - 1}) {
            const Bytes part(h.begin(), h.begin() + static_cast<long>(cut));
            gemimg_ctx *ctx = gemimg_ctx_new();
            gemimg_set_buffer(ctx, part.data(), part.size());
            gemimg_info info{};
            EXPECT_EQ(gemimg_get_info(ctx, &info), GEMIMG_ETRUNCATED) << name << " cut at " << cut;
            gemimg_ctx_free(ctx);
            const bool ruleSeen = std::string(name) == "XIMG" && cut >= 22;
            EXPECT_EQ(probe(part).result, ruleSeen ? FLT_SUCCESS : FLT_WRONG_FORMAT) << name << " cut at " << cut;
        }
    }
}

// ---- Palettes ---------------------------------------------------------------------

Bytes paletteRgb(const LoadOutcome &o) {
    Bytes rgb;
    for (int32_t i = 0; i < o.bitmap.colorCount; ++i)
        rgb.insert(rgb.end(), {o.bitmap.palette[i].red, o.bitmap.palette[i].green, o.bitmap.palette[i].blue});
    return rgb;
}

// ST palette words have 3 bits a channel, widened as v × 255 / 7 rounded;
// one word with a bit of 0x888 makes the whole palette STE, 4 bits a channel
// with 0x8 the lowest, widened × 17.
TEST(Palettes, StAndSteWords) {
    const Bytes st = {0,   0,   0,   255, 255, 255, 36,  73,  109, 146, 182, 219, 255, 0,   0,   0,
                      255, 0,   0,   0,   255, 36,  36,  36,  73,  73,  73,  109, 109, 109, 146, 146,
                      146, 182, 182, 182, 219, 219, 219, 255, 219, 182, 0,   255, 219, 255, 0,   255};
    std::array<uint16_t, 16> ste = kStPalette;
    ste[0] = 0x0FFF;  // 15 × 17
    ste[1] = 0x0888;  // only the lowest bits: 1 × 17
    ste[2] = 0x0100;  // 2 × 17
    ste[15] = 0x0F08; // red 15, green 0, blue 1
    const Bytes steRgb = {255, 255, 255, 17,  17,  17,  34,  0,   0,   136, 170, 204, 238, 0,   0,   0,
                          238, 0,   0,   0,   238, 34,  34,  34,  68,  68,  68,  102, 102, 102, 136, 136,
                          136, 170, 170, 170, 204, 204, 204, 238, 204, 170, 0,   238, 204, 255, 0,   17};
    for (const auto &[palette, want] : {std::pair{kStPalette, st}, std::pair{ste, steRgb}}) {
        const LoadOutcome h = load(hyperPaint(4, 8, 1, palette) + Bytes{0x81, 0x01, 0x01, 0x01});
        ASSERT_EQ(h.loadResult, FLT_SUCCESS);
        EXPECT_EQ(paletteRgb(h), want) << "HyperPaint";
        const LoadOutcome s = load(sttt(8, 1, palette) + Bytes{0x81, 0x01, 0x01, 0x01});
        ASSERT_EQ(s.loadResult, FLT_SUCCESS);
        EXPECT_EQ(paletteRgb(s), want) << "STTT";
        // Pixel value 1 is the palette's entry 1 through the codec too.
        EXPECT_EQ(apiRgb(sttt(8, 1, palette) + Bytes{0x81, 0x01, 0x01, 0x01}),
                  [&] {
                      Bytes b;
                      for (int i = 0; i < 8; ++i) b.insert(b.end(), want.begin() + 3, want.begin() + 6);
                      return b;
                  }());
    }
    // Fewer planes take the first entries.
    const LoadOutcome two = load(hyperPaint(2, 8, 1, kStPalette) + Bytes{0x81, 0x01});
    ASSERT_EQ(two.loadResult, FLT_SUCCESS);
    EXPECT_EQ(paletteRgb(two), Bytes(st.begin(), st.begin() + 12));
    const LoadOutcome one = load(hyperPaint(1, 8, 1, ste) + Bytes{0x81});
    ASSERT_EQ(one.loadResult, FLT_SUCCESS);
    EXPECT_EQ(paletteRgb(one), Bytes(steRgb.begin(), steRgb.begin() + 6));
}

TEST(Palettes, TwoPlanesWithoutAPaletteAreTheStMediumColours) {
    // Plane 0 is 0F, plane 1 is 33: pixel values 0 0 2 2 1 1 3 3.
    const LoadOutcome o = load(plain(2, 8, 1) + literal({0x0F}) + literal({0x33}));
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(o.info.bitsPerPixel, 4);
    EXPECT_EQ(joinRows(o), (Bytes{0x00, 0x22, 0x11, 0x33}));
    EXPECT_EQ(paletteRgb(o), (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0}));
    // An XIMG palette for 2 planes replaces them.
    const LoadOutcome x = load(ximgImage({1, 0, 2, 1, 85, 85, 8, 1}, {0, 0, 0, 1000, 0, 0, 0, 0, 1000, 500, 500, 500},
                                         literal({0x0F}) + literal({0x33})));
    ASSERT_EQ(x.loadResult, FLT_SUCCESS);
    EXPECT_EQ(paletteRgb(x), (Bytes{0, 0, 0, 255, 0, 0, 0, 0, 255, 128, 128, 128}));
}

TEST(Palettes, GreyLevelsOfANinthWordOfOne) {
    // Value v is 255 - 17 v; all four planes set is black.
    const LoadOutcome o = load(ninthWord(4, 1, 8, 1, 1) + Bytes{0x81, 0x01, 0x81, 0x81});
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    ASSERT_EQ(o.bitmap.colorCount, 16);
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(o.bitmap.palette[v].red, 255 - 17 * v) << v;
        EXPECT_EQ(o.bitmap.palette[v].blue, 255 - 17 * v) << v;
    }
    EXPECT_EQ(joinRows(o), Bytes(4, 0xDD)); // planes 0, 2 and 3: value 13
    EXPECT_EQ(apiRgb(ninthWord(4, 1, 8, 1, 1) + Bytes{0x81, 0x01, 0x81, 0x81}), Bytes(24, 255 - 17 * 13));
    // The same file with a ninth word of 0 draws the 16 colours.
    const LoadOutcome colour = load(ninthWord(4, 1, 8, 1, 0) + Bytes{0x81, 0x01, 0x81, 0x81});
    EXPECT_EQ(colour.bitmap.palette[13].red, 170);
    EXPECT_EQ(colour.bitmap.palette[13].green, 0);
}

// An XIMG header of 11 words for 8 planes carries no palette: 256 greys,
// 255 - v, through the filter and the codec alike.
TEST(Palettes, EightPlanesOfABareXimgAreGreysFromWhite) {
    Bytes line(8 * 32);
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t p = 0; p < 8; ++p)
            if (v >> p & 1) line[p * 32 + v / 8] |= static_cast<uint8_t>(0x80 >> (v % 8));
    Bytes records;
    for (uint32_t p = 0; p < 8; ++p) records = records + literal(Bytes(line.begin() + p * 32, line.begin() + p * 32 + 32));
    const Bytes file = ximg11(8, 1, 256, 1) + records;
    const LoadOutcome bare = load(file);
    ASSERT_EQ(bare.loadResult, FLT_SUCCESS);
    ASSERT_EQ(bare.bitmap.colorCount, 256);
    Bytes greys;
    for (int v = 0; v < 256; ++v) greys.insert(greys.end(), 3, static_cast<uint8_t>(255 - v));
    EXPECT_EQ(paletteRgb(bare), greys);
    EXPECT_EQ(joinRows(bare), counting(256, 0));
    EXPECT_EQ(apiRgb(file), greys);
}

// The Atari 256-colour default palette, as the variants folder's README
// gives it: entry index, then 8 entries as RRGGBB on each line.
Bytes atariPaletteFromReadme() {
    const auto readme = variantsDir() / "README.md";
    std::ifstream in(readme);
    std::string line;
    while (std::getline(in, line) && line.find("Atari 256-colour default palette") == std::string::npos) {
    }
    Bytes rgb;
    while (std::getline(in, line) && rgb.size() < 3 * 256) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.find_first_not_of(" 0123456789") != colon) continue;
        std::istringstream entries(line.substr(colon + 1));
        std::string hex;
        while (entries >> hex) {
            const auto v = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
            rgb.insert(rgb.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
    }
    return rgb;
}

// A plain 8-plane file without a palette, pixels 0 to 255 in a row: the
// codec draws the Atari 256-colour default palette and gives it as the
// info's palette, for 8- and 9-word headers of versions 1 and 2. The filter
// keeps its mirrored greys for the same indexes.
TEST(Palettes, EightPlainPlanesAreTheAtariPaletteInTheCodec) {
    const Bytes table = atariPaletteFromReadme();
    ASSERT_EQ(table.size(), 3u * 256) << "no palette table in " << (variantsDir() / "README.md");
    Bytes records;
    for (uint32_t p = 0; p < 8; ++p) {
        Bytes plane(32);
        for (uint32_t v = 0; v < 256; ++v)
            if (v >> p & 1) plane[v / 8] |= static_cast<uint8_t>(0x80 >> (v % 8));
        records = records + literal(plane);
    }
    const Bytes headers[] = {plain(8, 256, 1), plain(8, 256, 1, 1, 2), ninthWord(8, 1, 256, 1, 0),
                             withWord(ninthWord(8, 1, 256, 1, 0), 0, 2)};
    for (const Bytes &h : headers) {
        SCOPED_TRACE("header of " + std::to_string(h.size() / 2) + " words, version " + std::to_string(h[1]));
        const Bytes file = h + records;
        EXPECT_EQ(apiRgb(file), table);

        gemimg_ctx *ctx = gemimg_ctx_new();
        gemimg_set_buffer(ctx, file.data(), file.size());
        gemimg_info info{};
        ASSERT_EQ(gemimg_get_info(ctx, &info), GEMIMG_OK);
        gemimg_ctx_free(ctx);
        EXPECT_EQ(info.kind, GEMIMG_KIND_PLAIN);
        ASSERT_EQ(info.palette_size, 256u);
        EXPECT_EQ(Bytes(&info.palette[0][0], &info.palette[0][0] + 3 * 256), table);

        const LoadOutcome o = load(file);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        EXPECT_EQ(joinRows(o), counting(256, 0));
        ASSERT_EQ(o.bitmap.colorCount, 256);
        for (const auto &[index, level] : {std::pair{0, 255}, {1, 127}, {2, 191}, {7, 31}, {128, 254}, {255, 0}}) {
            EXPECT_EQ(o.bitmap.palette[index].red, level) << index;
            EXPECT_EQ(o.bitmap.palette[index].green, level) << index;
            EXPECT_EQ(o.bitmap.palette[index].blue, level) << index;
        }
    }
}

// ---- True colour -------------------------------------------------------------------

// The host receives blue, green, red.
Bytes bgrOf(const Bytes &rgb) {
    Bytes b;
    for (size_t i = 0; i < rgb.size(); i += 3) b.insert(b.end(), {rgb[i + 2], rgb[i + 1], rgb[i]});
    return b;
}

// A decoded 24-plane line holds 3 × (width rounded up to 16) bytes; the
// padding pixels are dropped.
TEST(TrueColour, TwentyFourPlanesRoundLinesTo16Pixels) {
    for (uint16_t width : {uint16_t{1}, uint16_t{15}, uint16_t{16}, uint16_t{17}}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const size_t lineBytes = 3 * ((width + 15u) / 16u * 16u);
        Bytes records, want;
        for (uint32_t r = 0; r < 2; ++r) {
            const Bytes line = counting(lineBytes, 100 * r + 1);
            // Literal runs of at most 255 bytes.
            for (size_t at = 0; at < line.size(); at += 240)
                records = records + literal(Bytes(line.begin() + static_cast<long>(at),
                                                  line.begin() + static_cast<long>(std::min(at + 240, line.size()))));
            want.insert(want.end(), line.begin(), line.begin() + 3 * width);
        }
        const Bytes file = ximg11(24, 3, width, 2) + records;
        const LoadOutcome o = load(file, 7);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        EXPECT_EQ(o.info.sizeBytes, static_cast<int32_t>((24 * width + 31) / 32 * 4 * 2));
        EXPECT_EQ(joinRows(o), bgrOf(want));
        EXPECT_EQ(apiRgb(file), want);
    }
}

// One big-endian word a pixel, red 5, green 6 and blue 5 bits, each widened
// by repeating its top bits; lines of 2 bytes for each pixel of the width
// rounded up to 8.
TEST(TrueColour, Rgb565WidenedAtTheExtremes) {
    const std::pair<uint16_t, std::array<uint8_t, 3>> cases[] = {
        {0x0000, {0, 0, 0}},     {0xFFFF, {255, 255, 255}}, {0xF800, {255, 0, 0}},     {0x07E0, {0, 255, 0}},
        {0x001F, {0, 0, 255}},   {0x0821, {8, 4, 8}},       {0x8410, {132, 130, 132}}, {0x7BEF, {123, 125, 123}},
        {0x0020, {0, 4, 0}},
    };
    Bytes line, want;
    for (const auto &[word, rgb] : cases) {
        line = line + words({word});
        want.insert(want.end(), rgb.begin(), rgb.end());
    }
    // Width 9: the line holds 16 pixels; the second row starts after them.
    line.resize(32, 0);
    const Bytes file = ximg11(16, 2, 9, 2) + literal(line) + literal(line);
    const LoadOutcome o = load(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(joinRows(o), bgrOf(want + want));
    EXPECT_EQ(apiRgb(file), want + want);
}

// 32 planes: 0, red, green, blue a pixel, the first byte ignored, and no
// rounding of the line.
TEST(TrueColour, ThirtyTwoPlanesIgnoreTheFirstByte) {
    const Bytes file = ximg11(32, 4, 3, 2) + literal({0xAA, 1, 2, 3, 0xBB, 4, 5, 6, 0xCC, 7, 8, 9}) +
                       Bytes{0x00, 0x03, 0xFF, 10, 11, 12};
    const Bytes want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 11, 12, 10, 11, 12};
    const LoadOutcome o = load(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(joinRows(o), bgrOf(want));
    EXPECT_EQ(apiRgb(file), want);
}

// Ventura writes true colour as one plane of blue, green, red; its solid and
// literal runs count pixels, its pattern runs the header's pattern bytes.
TEST(TrueColour, VenturaCountsPixels) {
    // One pixel of white, a literal of two pixels, a pattern of one; then
    // five pixels of white cut to the line's four.
    const Bytes file =
        ventura(4, 2) + Bytes{0x81, 0x80, 0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x00, 0x01, 7, 8, 9} + Bytes{0x85};
    const LoadOutcome o = load(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    const Bytes line0 = {0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 7, 8, 9};
    EXPECT_EQ(joinRows(o), line0 + Bytes(12, 0xFF));
    EXPECT_EQ(apiRgb(file), bgrOf(line0) + Bytes(12, 0xFF));
}

// TIMG: 15 bit planes, plane p giving bit p of the pixel value; red is bits 0
// to 4, green 5 to 9, blue 10 to 14, each widened like RGB565's.
TEST(TrueColour, TimgPlanes) {
    const std::pair<int, std::array<uint8_t, 3>> cases[] = {
        {0, {8, 0, 0}}, {4, {132, 0, 0}}, {5, {0, 8, 0}}, {9, {0, 132, 0}}, {10, {0, 0, 8}}, {14, {0, 0, 132}},
    };
    for (const auto &[plane, rgb] : cases) {
        Bytes line(15, 0);
        line[plane] = 0x80; // pixel 0 of the plane
        const Bytes file = timg(1, 8, 1) + literal(line);
        const LoadOutcome o = load(file);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS) << plane;
        const Bytes got = joinRows(o);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{rgb[2], rgb[1], rgb[0]})) << "plane " << plane;
        EXPECT_EQ(Bytes(got.begin() + 3, got.end()), Bytes(21, 0)) << "plane " << plane;
        const Bytes api = apiRgb(file);
        EXPECT_EQ(Bytes(api.begin(), api.begin() + 3), (Bytes{rgb[0], rgb[1], rgb[2]})) << "plane " << plane;
    }
    EXPECT_EQ(apiRgb(timg(1, 8, 1) + Bytes{0x8F}), Bytes(24, 0xFF));
}

// The colours of a TIMG line of 15 planes of `stride` bytes, as RGB.
Bytes timgRgb(const Bytes &line, size_t width) {
    const size_t stride = (width + 7) / 8;
    Bytes rgb;
    for (size_t x = 0; x < width; ++x) {
        uint32_t v = 0;
        for (size_t p = 0; p < 15; ++p) v |= ((line[p * stride + x / 8] >> (7 - x % 8)) & 1u) << p;
        for (uint32_t c : {v & 31, v >> 5 & 31, v >> 10 & 31}) rgb.push_back(static_cast<uint8_t>(c << 3 | c >> 2));
    }
    return rgb;
}

// TIMG's records run on into the next plane and the next line; a literal
// of 0 bytes is 256, and 00 00 n (n not FF) keeps the next n + 1 bytes of
// the line above.
TEST(TrueColour, TimgRecordsRunOn) {
    // Width 8: lines of 15 bytes. 16 bytes of FF fill line 0 and the first
    // plane of line 1; a literal fills the rest of line 1; line 2 keeps 14
    // bytes of line 1 and ends with a zero.
    const Bytes lit = counting(14, 0x31, 7);
    const Bytes file = timg(1, 8, 3) + Bytes{0x90} + literal(lit) + Bytes{0x00, 0x00, 0x0D, 0x01};
    const Bytes line0(15, 0xFF);
    const Bytes line1 = Bytes{0xFF} + lit;
    Bytes line2 = line1;
    line2[14] = 0;
    const Bytes want = timgRgb(line0, 8) + timgRgb(line1, 8) + timgRgb(line2, 8);
    for (int32_t buffer : {1, 5, 4096}) {
        const LoadOutcome o = load(file, buffer);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        EXPECT_EQ(joinRows(o), bgrOf(want)) << "buffer " << buffer;
    }
    EXPECT_EQ(apiRgb(file), want);

    // Width 16: lines of 30. A repeat makes line 0 stand for two rows; a
    // literal of 256 bytes gives lines 0 to 7 and 16 bytes of line 8, which
    // keeps its last 14 bytes from line 7.
    const Bytes bytes = counting(256, 3, 11);
    const Bytes big = timg(1, 16, 10) + Bytes{0x00, 0x00, 0xFF, 0x02, 0x80, 0x00} + bytes + Bytes{0x00, 0x00, 0x0D};
    Bytes lines(bytes);
    lines.insert(lines.end(), bytes.begin() + 226, bytes.begin() + 240);
    Bytes wantBig;
    for (size_t r = 0; r < 9; ++r) {
        const Bytes rgb = timgRgb(Bytes(lines.begin() + static_cast<long>(30 * r), lines.begin() + static_cast<long>(30 * r + 30)), 16);
        wantBig = wantBig + rgb + (r == 0 ? rgb : Bytes{});
    }
    int result = 0;
    EXPECT_EQ(apiRgb(big, &result), wantBig);
    EXPECT_EQ(result, GEMIMG_OK);
    const LoadOutcome o = load(big, 3);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(joinRows(o), bgrOf(wantBig));
}

// ---- Records cut at the end of their plane ----------------------------------------

// Pixel x of the rows merged from planes, each planeBytes long, at the
// depth the host receives.
Bytes mergedRow(const std::vector<Bytes> &planes, size_t width) {
    const size_t count = planes.size();
    const size_t bits = count == 2 ? 4 : count;
    if (count == 1) return planes[0];
    Bytes row((width * bits + 7) / 8, 0);
    for (size_t x = 0; x < width; ++x) {
        uint32_t v = 0;
        for (size_t p = 0; p < count; ++p) v |= ((planes[p][x / 8] >> (7 - x % 8)) & 1u) << p;
        if (bits == 8) row[x] = static_cast<uint8_t>(v);
        else row[x / 2] = static_cast<uint8_t>(row[x / 2] | (x % 2 ? v : v << 4));
    }
    return row;
}

// Every plane of every line is one record of a kind that runs past the end
// of the plane: each is cut there, its excess dropped, and the next record
// starts the next plane (or line).
TEST(CutRecords, AtTheEndOfEveryPlane) {
    const uint16_t width = 16; // 2 bytes a plane
    for (uint16_t planes : {uint16_t{1}, uint16_t{4}, uint16_t{8}}) {
        for (const char *kind : {"solid set", "solid clear", "literal", "pattern"}) {
            SCOPED_TRACE(std::to_string(planes) + " planes, " + kind);
            Bytes records, want;
            for (int r = 0; r < 2; ++r) {
                std::vector<Bytes> planeBytes;
                for (int p = 0; p < planes; ++p) {
                    const auto v = static_cast<uint8_t>(0x11 * (p + 1) + r);
                    if (std::strcmp(kind, "solid set") == 0) {
                        records.push_back(static_cast<uint8_t>(0x80 | (3 + p)));
                        planeBytes.push_back({0xFF, 0xFF});
                    } else if (std::strcmp(kind, "solid clear") == 0) {
                        // Alternate with a set plane so that clear planes show.
                        records = records + (p % 2 ? Bytes{static_cast<uint8_t>(3 + p)} : Bytes{0x83});
                        planeBytes.push_back(p % 2 ? Bytes{0, 0} : Bytes{0xFF, 0xFF});
                    } else if (std::strcmp(kind, "literal") == 0) {
                        records = records + literal({v, static_cast<uint8_t>(~v), 0x5A, 0xA5});
                        planeBytes.push_back({v, static_cast<uint8_t>(~v)});
                    } else {
                        records = records + Bytes{0x00, 0x05, v};
                        planeBytes.push_back({v, v});
                    }
                }
                want = want + mergedRow(planeBytes, width);
            }
            const Bytes file = plain(planes, width, 2) + records;
            for (int32_t buffer : {1, 3, 4096}) {
                const LoadOutcome o = load(file, buffer);
                ASSERT_EQ(o.loadResult, FLT_SUCCESS) << "buffer " << buffer;
                EXPECT_EQ(joinRows(o), want) << "buffer " << buffer;
            }
        }
    }
}

// A pattern of more bytes than the plane holds: its first bytes fill the
// plane, the rest of the pattern is skipped.
TEST(CutRecords, PatternLongerThanThePlane) {
    const Bytes file = plain(4, 16, 1, 5) + Bytes{0x00, 0x01, 1, 2, 3, 4, 5} + Bytes{0x00, 0x03, 6, 7, 8, 9, 10} +
                       Bytes{0x82} + Bytes{0x02};
    const LoadOutcome o = load(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(joinRows(o), mergedRow({{1, 2}, {6, 7}, {0xFF, 0xFF}, {0, 0}}, 16));
}

// A line repeat counts only at the start of the first plane.
TEST(CutRecords, LineRepeatOnlyAtTheStartOfPlaneZero) {
    const Bytes file = plain(4, 8, 3) + Bytes{0x81, 0x00, 0x00, 0xFF, 0x03, 0x81, 0x01, 0x01} + Bytes{0x01, 0x81, 0x01, 0x01} +
                       Bytes{0x00, 0x00, 0xFF, 0x00, 0x01, 0x01, 0x81, 0x01};
    const LoadOutcome o = load(file);
    ASSERT_EQ(o.loadResult, FLT_SUCCESS);
    EXPECT_EQ(joinRows(o), (Bytes{0x33, 0x33, 0x33, 0x33, 0x22, 0x22, 0x22, 0x22, 0x44, 0x44, 0x44, 0x44}));
}

} // namespace
