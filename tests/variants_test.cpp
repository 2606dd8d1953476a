// The real files of every kind in the sample folder's variants/ and
// variants-new/: each one with an expected picture decodes to it through the
// codec library and, but for plain 8-plane files, which the filter draws with
// its mirrored greys, through the filter, whatever the read buffer; the
// damaged copies end with an error or a partial picture, and nothing leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "gemimg/codec.h"
#include "support/files.h"
#include "support/samples.h"
#include "tavcore/tavcore.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::vector<Sample> variants() { return readVariants(); }

#define REQUIRE_VARIANTS(samples)                                                                                   \
    ASSERT_FALSE((samples).empty()) << "no variants folder (set GEMIMG_SAMPLES_DIR to ../shared/gem-samples)"

bool damaged(const Sample &s) { return s.rgbSha256 == "-"; }

// Plain 8-plane files: the codec draws the Atari palette, the filter its
// mirrored greys.
bool plainEight(const Sample &s) { return s.variant == "plain8"; }

// The filter's grey level of 8-plane value v: 255 minus v with its bits
// mirrored.
uint8_t mirroredGrey(uint32_t v) {
    uint32_t m = 0;
    for (uint32_t b = 0; b < 8; ++b) m |= (v >> b & 1) << (7 - b);
    return static_cast<uint8_t>(255 - m);
}

// The kind's name as gemimg_kind_name gives it, from the manifest's variant.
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

// Bits per pixel a reader delivers: 4 for 2 planes, 24 for true colour.
int deliveredBits(const Sample &s) {
    const std::string v = s.variant.substr(0, s.variant.find(' '));
    if (s.planes > 8 || v == "ventura_tc") return 24;
    return s.planes == 2 ? 4 : s.planes;
}

TEST(Variants, FilterDecodesEveryFileToItsPicture) {
    const auto samples = variants();
    REQUIRE_VARIANTS(samples);
    int checked = 0;
    for (const Sample &s : samples) {
        if (damaged(s) || plainEight(s)) continue;
        for (int32_t buffer : {65536, 7}) {
            SCOPED_TRACE(s.file + " (" + s.variant + "), buffer " + std::to_string(buffer));
            LoadOptions opt;
            opt.readBufferSize = buffer;
            const LoadOutcome o = loadImage(s.folder / s.file, opt);
            ASSERT_EQ(o.loadResult, FLT_SUCCESS);
            EXPECT_EQ(o.info.width, s.width);
            EXPECT_EQ(o.info.height, s.height);
            EXPECT_EQ(o.info.bitsPerPixel, deliveredBits(s));
            EXPECT_EQ(o.bitmap.colorCount, deliveredBits(s) == 24 ? 0 : 1 << s.planes);
            EXPECT_EQ(sha256Hex(toRgb(o)), s.rgbSha256);
        }
        ++checked;
    }
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
    EXPECT_EQ(checked, 61);
}

// Plain 8-plane files through the filter: the codec's indexes, each drawn
// with the filter's mirrored grey.
TEST(Variants, FilterDrawsPlainEightPlanesWithItsGreys) {
    const auto samples = variants();
    REQUIRE_VARIANTS(samples);
    int checked = 0;
    for (const Sample &s : samples) {
        if (!plainEight(s)) continue;
        SCOPED_TRACE(s.file);
        const Bytes file = readFile(s.folder / s.file);
        gemimg_ctx *ctx = gemimg_ctx_new();
        gemimg_set_buffer(ctx, file.data(), file.size());
        size_t size = 0;
        ASSERT_EQ(gemimg_decoded_size(ctx, GEMIMG_FMT_NATIVE, &size), GEMIMG_OK);
        Bytes indexes(size);
        ASSERT_EQ(gemimg_decode_image(ctx, indexes.data(), size, GEMIMG_FMT_NATIVE), GEMIMG_OK);
        gemimg_ctx_free(ctx);
        Bytes greys;
        for (uint8_t v : indexes) greys.insert(greys.end(), 3, mirroredGrey(v));
        const LoadOutcome o = loadImage(s.folder / s.file);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS);
        EXPECT_EQ(o.info.bitsPerPixel, 8);
        EXPECT_EQ(joinRows(o), indexes);
        EXPECT_EQ(toRgb(o), greys);
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

struct ApiDecode {
    int infoResult = 0;
    int result = 0;
    gemimg_info info{};
    Bytes pixels;
    uint32_t rows = 0;
};

// gemimg_decode_image over the bytes in memory, or through a stream that
// hands them over `chunk` bytes at a time.
struct Chunks {
    const Bytes *bytes;
    size_t at;
    size_t chunk;
};

int readChunk(void *user, void *dest, size_t length, size_t *got) {
    auto &c = *static_cast<Chunks *>(user);
    *got = std::min({length, c.chunk, c.bytes->size() - c.at});
    std::memcpy(dest, c.bytes->data() + c.at, *got);
    c.at += *got;
    return 0;
}

ApiDecode decodeWithApi(const Bytes &file, int fmt, size_t chunk = 0) {
    ApiDecode d;
    gemimg_ctx *ctx = gemimg_ctx_new();
    Chunks chunks{&file, 0, chunk};
    if (chunk == 0) gemimg_set_buffer(ctx, file.data(), file.size());
    else gemimg_set_stream(ctx, readChunk, &chunks);
    d.infoResult = gemimg_get_info(ctx, &d.info);
    size_t size = 0;
    if (d.infoResult == GEMIMG_OK && gemimg_decoded_size(ctx, fmt, &size) == GEMIMG_OK) {
        d.pixels.assign(size, 0xEE);
        d.result = gemimg_decode_image(ctx, d.pixels.data(), size, fmt);
        d.rows = gemimg_rows_decoded(ctx);
    }
    gemimg_ctx_free(ctx);
    return d;
}

TEST(Variants, CodecDecodesEveryFileToItsPicture) {
    const auto samples = variants();
    REQUIRE_VARIANTS(samples);
    int checked = 0;
    for (const Sample &s : samples) {
        if (damaged(s)) continue;
        ++checked;
        SCOPED_TRACE(s.file + " (" + s.variant + ")");
        const Bytes file = readFile(s.folder / s.file);
        const ApiDecode rgb = decodeWithApi(file, GEMIMG_FMT_RGB8);
        ASSERT_EQ(rgb.infoResult, GEMIMG_OK);
        ASSERT_EQ(rgb.result, GEMIMG_OK);
        EXPECT_EQ(rgb.info.width, static_cast<uint32_t>(s.width));
        EXPECT_EQ(rgb.info.height, static_cast<uint32_t>(s.height));
        EXPECT_EQ(rgb.info.planes, static_cast<uint32_t>(s.planes));
        EXPECT_EQ(rgb.info.bits_per_pixel, static_cast<uint32_t>(deliveredBits(s)));
        EXPECT_STREQ(gemimg_kind_name(rgb.info.kind), kindName(s).c_str());
        EXPECT_EQ(rgb.rows, static_cast<uint32_t>(s.height));
        EXPECT_EQ(sha256Hex(rgb.pixels), s.rgbSha256);

        // RGBA is the same colours with alpha 255.
        const ApiDecode rgba = decodeWithApi(file, GEMIMG_FMT_RGBA8);
        ASSERT_EQ(rgba.result, GEMIMG_OK);
        Bytes dropped;
        for (size_t i = 0; i < rgba.pixels.size(); i += 4) {
            dropped.insert(dropped.end(), rgba.pixels.begin() + static_cast<long>(i),
                           rgba.pixels.begin() + static_cast<long>(i + 3));
            ASSERT_EQ(rgba.pixels[i + 3], 0xFF);
        }
        EXPECT_EQ(dropped, rgb.pixels);

        // NATIVE: true colour is RGB; palette kinds are indexes into the
        // palette the info gives.
        const ApiDecode native = decodeWithApi(file, GEMIMG_FMT_NATIVE);
        ASSERT_EQ(native.result, GEMIMG_OK);
        if (deliveredBits(s) == 24) {
            EXPECT_EQ(native.info.palette_size, 0u);
            EXPECT_EQ(native.pixels, rgb.pixels);
        } else {
            const uint32_t bits = native.info.bits_per_pixel;
            const size_t stride = (static_cast<size_t>(s.width) * bits + 7) / 8;
            Bytes viaPalette;
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) {
                    const size_t bit = static_cast<size_t>(x) * bits;
                    const uint32_t v = (native.pixels[y * stride + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                    ASSERT_LT(v, native.info.palette_size);
                    viaPalette.insert(viaPalette.end(), native.info.palette[v], native.info.palette[v] + 3);
                }
            EXPECT_EQ(viaPalette, rgb.pixels);
        }

        // A stream of small reads gives the same picture.
        EXPECT_EQ(decodeWithApi(file, GEMIMG_FMT_RGB8, 13).pixels, rgb.pixels);
    }
    EXPECT_EQ(checked, 63);
}

// The damaged copies: a clear error after the rows they hold, or a whole
// picture of what their records say; never a crash or a leak.
TEST(Variants, DamagedCopiesEndCleanly) {
    const auto samples = variants();
    REQUIRE_VARIANTS(samples);
    int checked = 0;
    for (const Sample &s : samples) {
        if (!damaged(s)) continue;
        ++checked;
        SCOPED_TRACE(s.file);
        for (int32_t buffer : {65536, 7}) {
            LoadOptions opt;
            opt.readBufferSize = buffer;
            const LoadOutcome o = loadImage(s.folder / s.file, opt);
            ASSERT_EQ(o.infoResult, FLT_SUCCESS);
            if (o.loadResult == FLT_SUCCESS) EXPECT_EQ(o.rows.size(), static_cast<size_t>(s.height));
            else EXPECT_EQ(o.loadResult, FLT_FILE_TRUNCATED);
            EXPECT_LE(o.rows.size(), static_cast<size_t>(s.height));
        }
        const ApiDecode d = decodeWithApi(readFile(s.folder / s.file), GEMIMG_FMT_RGB8);
        ASSERT_EQ(d.infoResult, GEMIMG_OK);
        if (d.result == GEMIMG_OK) {
            EXPECT_EQ(d.rows, static_cast<uint32_t>(s.height));
        } else {
            EXPECT_EQ(d.result, GEMIMG_ETRUNCATED);
            // The rows past the last whole one are white.
            const size_t stride = 3 * static_cast<size_t>(s.width);
            EXPECT_TRUE(std::all_of(d.pixels.begin() + static_cast<long>(stride * d.rows), d.pixels.end(),
                                    [](uint8_t v) { return v == 0xFF; }));
        }
    }
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
    EXPECT_EQ(checked, 3);
}

// The probe and the codec agree on the kinds of every file, the damaged
// ones included.
TEST(Variants, ProbeAndCodecAgreeOnTheKind) {
    const auto samples = variants();
    REQUIRE_VARIANTS(samples);
    std::map<std::string, int> kinds;
    for (const Sample &s : samples) {
        SCOPED_TRACE(s.file);
        const Bytes file = readFile(s.folder / s.file);
        gemimg_ctx *ctx = gemimg_ctx_new();
        gemimg_set_buffer(ctx, file.data(), file.size());
        gemimg_info info{};
        EXPECT_EQ(gemimg_get_info(ctx, &info), GEMIMG_OK);
        gemimg_ctx_free(ctx);
        EXPECT_STREQ(gemimg_kind_name(info.kind), kindName(s).c_str());
        ++kinds[gemimg_kind_name(info.kind)];
        const LoadOutcome o = loadImage(s.folder / s.file);
        EXPECT_EQ(o.info.bitsPerPixel, static_cast<int32_t>(info.bits_per_pixel));
        EXPECT_EQ(o.info.sizeBytes, static_cast<int32_t>((info.bits_per_pixel * info.width + 31) / 32 * 4 * info.height));
    }
    EXPECT_EQ(kinds.size(), 7u) << "every kind is in the folder";
}

} // namespace
