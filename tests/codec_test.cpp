// The C API of libgemimg: every shared sample through memory and through a
// stream, the errors and limits, truncated input, and row-by-row decoding.

#include "gemimg/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/samples.h"

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::HeaderFields;

namespace {

// Owns one context for a scope: the destructor frees it on every way out, including the early
// return of a failed ASSERT, and the conversion operator lets the object be passed straight to the
// C functions.
struct Ctx {
    gemimg_ctx *c = gemimg_ctx_new();
    Ctx() { EXPECT_NE(c, nullptr); }
    ~Ctx() { gemimg_ctx_free(c); }
    operator gemimg_ctx *() const { return c; }
};

// A stream over bytes in memory, handing out at most `step` bytes a call.
struct Stream {
    const Bytes *bytes;
    // Must be at least 1: with 0 the callback would hand out no bytes, which is how it signals the
    // end of the input.
    size_t step;
    size_t at = 0;
    // The default of -1 never fails, since readStream checks for a value of 0 or more; 0 fails the
    // very first call.
    int failAfter = -1; // fail the call after this many calls
    int calls = 0;
};

int readStream(void *user, void *dest, size_t length, size_t *got) {
    auto &s = *static_cast<Stream *>(user);
    // Checked before the count goes up, so failAfter = 5 lets exactly five calls succeed and the
    // sixth and later ones fail. The non-zero return is what the library is expected to report as
    // GEMIMG_EIO.
    if (s.failAfter >= 0 && s.calls >= s.failAfter) return 5;
    ++s.calls;
    // Takes the smallest of what was asked for, the step and what is left. With 26 bytes, at = 24
    // and step 7, a request for 16 gets 2. Once at reaches the size, n stays 0 and the call still
    // succeeds: zero bytes with a zero return mean the end of the input.
    const size_t n = std::min({length, s.step, s.bytes->size() - s.at});
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes. The empty prefix in expectPrefixesAgree comes through here.
    if (n != 0) std::memcpy(dest, s.bytes->data() + s.at, n);
    s.at += n;
    *got = n;
    return 0;
}

// What one decoding gave, in a form that lets the ways of feeding input be compared. When the
// header is refused, pixels stays empty and rows 0, and expectFedAgrees relies on that to tell a
// refused header from a picture cut short.
struct Decoded {
    int result = 0;
    gemimg_info info{};
    Bytes pixels;
    uint32_t rows = 0;
};

// Runs header, size and decode in that order on a context whose input is already set. The checks
// are EXPECT because ASSERT returns without a value and so compiles only in functions returning
// void.
Decoded decodeWhole(gemimg_ctx *c, int fmt) {
    Decoded d;
    d.result = gemimg_get_info(c, &d.info);
    if (d.result != GEMIMG_OK) return d;
    size_t size = 0;
    EXPECT_EQ(gemimg_decoded_size(c, fmt, &size), GEMIMG_OK);
    // The fill is neither black (0x00) nor white (0xFF), so bytes the decoder leaves unwritten
    // show up as a difference rather than passing for picture or for the white of missing rows.
    d.pixels.assign(size, 0xA5);
    d.result = gemimg_decode_image(c, d.pixels.data(), size, fmt);
    d.rows = gemimg_rows_decoded(c);
    return d;
}

Decoded decodeBuffer(const Bytes &file, int fmt = GEMIMG_FMT_RGB8) {
    Ctx c;
    EXPECT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    return decodeWhole(c, fmt);
}

Decoded decodeStream(const Bytes &file, size_t step, int fmt = GEMIMG_FMT_RGB8) {
    Ctx c;
    // The context is given the address of s, so s has to live until decodeWhole has returned.
    Stream s{&file, step};
    EXPECT_EQ(gemimg_set_stream(c, readStream, &s), GEMIMG_OK);
    return decodeWhole(c, fmt);
}

// Decodes row by row into one picture; the result is that of the last call.
Decoded decodeRows(const Bytes &file, int fmt) {
    Ctx c;
    Decoded d;
    EXPECT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    d.result = gemimg_decode_start(c, fmt);
    if (d.result != GEMIMG_OK) return d;
    EXPECT_EQ(gemimg_get_info(c, &d.info), GEMIMG_OK);
    size_t size = 0;
    EXPECT_EQ(gemimg_decoded_size(c, fmt, &size), GEMIMG_OK);
    // A picture of no rows gives a row size of 0 here instead of a division by zero.
    const size_t rowBytes = d.info.height ? size / d.info.height : 0;
    // The extra byte keeps data() from being null when rowBytes is 0, as the library answers a
    // null row with GEMIMG_EARG. Only rowBytes bytes are passed on and copied out.
    Bytes row(rowBytes + 1);
    for (;;) {
        // The loop leaves on the first answer other than OK, so a complete picture ends with
        // GEMIMG_EOI in result, unlike decodeWhole, which ends with GEMIMG_OK. A row the input
        // ended in is not added to the pixels.
        d.result = gemimg_decode_row(c, row.data(), rowBytes);
        if (d.result != GEMIMG_OK) break;
        d.pixels.insert(d.pixels.end(), row.begin(), row.begin() + static_cast<long>(rowBytes));
    }
    d.rows = gemimg_rows_decoded(c);
    return d;
}

// Anything but "XIMG" in the manifest is expected to be of the kind named "plain". A sample with
// an expected picture and another kind, such as "plain (grey)", would fail the comparison until
// this function knows it.
const char *kindName(const std::string &header) { return header == "XIMG" ? "XIMG" : "plain"; }

class SampleFiles : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing folder or an empty
    // manifest is a failed test and not a loop over nothing that passes.
    void SetUp() override {
        dir = testing_support::samplesDir();
        ASSERT_FALSE(dir.empty()) << "the shared sample folder is missing";
        samples = testing_support::readManifest();
        ASSERT_FALSE(samples.empty());
    }
    fs::path dir;
    std::vector<testing_support::Sample> samples;
};

// Every sample with an expected picture decodes to it from memory, through
// streams of 1 byte and of odd sizes, and row by row; RGBA and the native
// indexes agree with it.
TEST_F(SampleFiles, DecodeToTheirPicturesThroughTheApi) {
    int checked = 0;
    for (const auto &s : samples) {
        // A dash in the manifest marks a sample with no expected picture; it is left out and not
        // counted in checked.
        if (s.rgbSha256 == "-") continue;
        SCOPED_TRACE(s.file);
        const Bytes file = testing_support::readFile(dir / s.file);
        const Decoded whole = decodeBuffer(file);
        ASSERT_EQ(whole.result, GEMIMG_OK) << gemimg_strerror(whole.result);
        EXPECT_EQ(whole.info.width, static_cast<uint32_t>(s.width));
        EXPECT_EQ(whole.info.height, static_cast<uint32_t>(s.height));
        EXPECT_EQ(whole.info.planes, static_cast<uint32_t>(s.planes));
        EXPECT_STREQ(gemimg_kind_name(whole.info.kind), kindName(s.header));
        EXPECT_EQ(whole.rows, whole.info.height);
        EXPECT_EQ(testing_support::sha256Hex(whole.pixels), s.rgbSha256);

        // Steps of 1 and 7 split the two-byte header words and the row data between calls, while
        // 1000 hands over many items at once. The picture must not depend on where the calls
        // divide the file.
        for (size_t step : {size_t{1}, size_t{7}, size_t{1000}}) {
            const Decoded streamed = decodeStream(file, step);
            EXPECT_EQ(streamed.result, GEMIMG_OK) << "step " << step;
            EXPECT_EQ(streamed.pixels, whole.pixels) << "step " << step;
        }
        const Decoded rows = decodeRows(file, GEMIMG_FMT_RGB8);
        EXPECT_EQ(rows.result, GEMIMG_EOI);
        EXPECT_EQ(rows.pixels, whole.pixels);

        const Decoded rgba = decodeBuffer(file, GEMIMG_FMT_RGBA8);
        ASSERT_EQ(rgba.pixels.size(), whole.pixels.size() / 3 * 4);
        const Decoded native = decodeBuffer(file, GEMIMG_FMT_NATIVE);
        const uint32_t bits = native.info.bits_per_pixel;
        // Native rows are packed and rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) /
        // 8 = 2 bytes, 16 pixels of 4 bits take 8.
        const size_t nativeRow = (size_t{native.info.width} * bits + 7) / 8;
        ASSERT_EQ(native.pixels.size(), nativeRow * native.info.height);
        for (size_t p = 0; p < size_t{whole.info.width} * whole.info.height; ++p) {
            const size_t y = p / whole.info.width, x = p % whole.info.width;
            const uint8_t byte = native.pixels[y * nativeRow + x * bits / 8];
            // The leftmost pixel sits in the highest bits. With 4 bits and x = 3 the byte is
            // number 12 / 8 = 1 and the shift 8 - 4 - 4 = 0, the low half; with 1 bit and x = 9
            // the shift is 8 - 1 - 1 = 6. This works for 1, 2, 4 and 8 bits, where no pixel
            // crosses a byte.
            const uint32_t index = (byte >> (8 - bits - (x * bits) % 8)) & ((1u << bits) - 1);
            // Has to come before the palette lookup below, which would otherwise read an entry the
            // file does not define. It is fatal for that reason.
            ASSERT_LT(index, native.info.palette_size);
            for (int ch = 0; ch < 3; ++ch) {
                ASSERT_EQ(rgba.pixels[4 * p + ch], whole.pixels[3 * p + ch]) << "pixel " << p;
                ASSERT_EQ(native.info.palette[index][ch], whole.pixels[3 * p + ch]) << "pixel " << p;
            }
            ASSERT_EQ(rgba.pixels[4 * p + 3], 255);
        }
        ++checked;
    }
    // Guards against a manifest that has lost its expected pictures, in which case the loop would
    // skip everything and still pass.
    EXPECT_GT(checked, 80);
}

// A small image of 4 rows, 16 pixels, one plane: a black row, a white row,
// then a row repeated twice.
Bytes fourRows() {
    // The ten row bytes, read in turn: 0x82 is a run of two 0xFF bytes (black), 0x02 a run of two
    // 0x00 bytes (white), 00 00 FF 02 says the next line stands twice, and 80 02 F0 0F is two
    // bytes as they are, black in pixels 0 to 3 and 12 to 15. With the 16 header bytes the file
    // has 26, and several tests below cut or feed it at offsets counted from this layout.
    return testing_support::image(HeaderFields{1, 8, 1, 1, 85, 85, 16, 4},
                                  {0x82, 0x02, 0x00, 0x00, 0xFF, 0x02, 0x80, 0x02, 0xF0, 0x0F});
}

Bytes rgbRow(std::initializer_list<int> blackPixels, int width = 16) {
    // Starts all white and blackens the listed pixels, three bytes each: pixel 15 of 16 covers
    // bytes 45 to 47. Every listed pixel must be below width, or the fill runs past the row.
    Bytes row(size_t(3 * width), 0xFF);
    for (int x : blackPixels) std::fill_n(row.begin() + 3 * x, 3, 0);
    return row;
}

TEST(Codec, RowByRowDeliversEveryRowThenEndOfImage) {
    const Bytes file = fourRows();
    Ctx c;
    ASSERT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    ASSERT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_OK);
    // One row is 16 pixels of 3 bytes.
    Bytes row(48);
    const Bytes expected[4] = {rgbRow({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), rgbRow({}),
                               rgbRow({0, 1, 2, 3, 12, 13, 14, 15}), rgbRow({0, 1, 2, 3, 12, 13, 14, 15})};
    for (uint32_t r = 0; r < 4; ++r) {
        // The count is read before each decode, so it must equal the number of rows already
        // delivered and also serve as the index of the next one.
        EXPECT_EQ(gemimg_rows_decoded(c), r);
        ASSERT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_OK) << r;
        EXPECT_EQ(row, expected[r]) << r;
    }
    EXPECT_EQ(gemimg_rows_decoded(c), 4u);
    const Bytes before = row;
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_EOI);
    EXPECT_EQ(row, before) << "the end of the image writes nothing";
    // Asking again after the end must give the same answer, so a caller may keep calling without
    // starting a new decode.
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_EOI);
}

// Every cut of a file: rows that the bytes held are complete, the rest white,
// and the result says the input ended.
TEST(Codec, TruncatedInputKeepsTheRowsItHeld) {
    const Bytes file = fourRows();
    const Decoded whole = decodeBuffer(file);
    ASSERT_EQ(whole.result, GEMIMG_OK);
    const size_t rowBytes = 48;
    // Starts at 16 because that is the whole header. With fewer bytes get_info already fails,
    // decodeWhole leaves pixels empty and the row iterators below would point outside it. The last
    // cut, 25, lacks a single byte.
    for (size_t cut = 16; cut < file.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
        for (const Decoded &d : {decodeBuffer(part), decodeStream(part, 1)}) {
            ASSERT_EQ(d.result, GEMIMG_ETRUNCATED);
            ASSERT_LT(d.rows, 4u);
            // All four rows are checked, not just those decoded: decode_image must also fill the
            // part of the buffer it had no data for, replacing the 0xA5 that decodeWhole put
            // there.
            for (size_t r = 0; r < 4; ++r) {
                const auto at = d.pixels.begin() + static_cast<long>(r * rowBytes);
                const Bytes got(at, at + static_cast<long>(rowBytes));
                const auto want = whole.pixels.begin() + static_cast<long>(r * rowBytes);
                if (r < d.rows) EXPECT_EQ(got, Bytes(want, want + static_cast<long>(rowBytes))) << "row " << r;
                else EXPECT_EQ(got, Bytes(rowBytes, 0xFF)) << "row " << r << " is white";
            }
        }
    }
    // Row by row, the row the input ends in is white and the error stays.
    const Bytes part(file.begin(), file.end() - 1);
    Ctx c;
    ASSERT_EQ(gemimg_set_buffer(c, part.data(), part.size()), GEMIMG_OK);
    ASSERT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_OK);
    Bytes row(rowBytes);
    // Black and white rows are complete in the 25 bytes. The third row lacks the final 0x0F of its
    // two literal bytes, so it fails as a whole, its first half included.
    ASSERT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_OK);
    ASSERT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_OK);
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_ETRUNCATED);
    EXPECT_EQ(row, Bytes(rowBytes, 0xFF));
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_ETRUNCATED);
    // The row filled with white does not count as decoded, nor does the repeated call that met the
    // same error.
    EXPECT_EQ(gemimg_rows_decoded(c), 2u);
}

// Truncated native rows are the palette's lightest entry, not index 0.
TEST(Codec, TruncatedNativeRowsAreTheLightestColour) {
    // Sixteen palette entries of three values, for 4 planes; the scale runs to 1000, so entry 9
    // alone is white.
    std::vector<uint16_t> rgb(3 * 16, 0);
    for (int ch = 0; ch < 3; ++ch) rgb[3 * 9 + ch] = 1000; // entry 9 is white, the rest black
    const Bytes file = testing_support::ximgImage(HeaderFields{1, 0, 4, 1, 85, 85, 8, 3}, rgb,
                                                  {0x81, 0x81, 0x81, 0x81});
    const Decoded d = decodeBuffer(file, GEMIMG_FMT_NATIVE);
    // The four 0x81 bytes give one row: a byte of 0xFF in each of the 4 planes, hence index 15 for
    // all 8 pixels and four bytes of 0xFF. The other two rows are filled with index 9 in both
    // halves of each byte, 0x99. Had the filler been index 0, they would show as black.
    ASSERT_EQ(d.result, GEMIMG_ETRUNCATED);
    EXPECT_EQ(d.rows, 1u);
    EXPECT_EQ(d.pixels, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}));
}

// The two results are kept apart because they can differ: a file that ends right after its header
// has good information but no picture to decode.
struct ErrorCase {
    const char *name;
    Bytes file;
    int info;   // gemimg_get_info
    int decode; // gemimg_decode_image
};

TEST(Codec, ErrorsOfTheInput) {
    const Bytes good = fourRows();
    const Bytes ximg = testing_support::ximgImage(HeaderFields{1, 0, 1, 1, 85, 85, 8, 1}, {1000, 1000, 1000, 0, 0, 0},
                                                  {0x81});
    Bytes ximgBadModel = ximg;
    // The colour model is the word after the XIMG signature, bytes 20 and 21, so this sets its low
    // byte and turns the model from 0 to 1. The header length stays as it was, which is why the
    // cut to 30 bytes is still expected to be truncated rather than unsupported.
    ximgBadModel[21] = 1;
    const ErrorCase cases[] = {
        {"empty", {}, GEMIMG_EFORMAT, GEMIMG_EFORMAT},
        {"PNG signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R', 0},
         GEMIMG_EFORMAT, GEMIMG_EFORMAT},
        {"text", Bytes(64, 'a'), GEMIMG_EFORMAT, GEMIMG_EFORMAT},
        {"header words below 8", testing_support::image(HeaderFields{1, 7, 1, 1, 85, 85, 8, 1}, {0x81}),
         GEMIMG_EFORMAT, GEMIMG_EFORMAT},
        {"first bytes of a header", Bytes(good.begin(), good.begin() + 10), GEMIMG_ETRUNCATED, GEMIMG_ETRUNCATED},
        {"3 planes", testing_support::image(HeaderFields{1, 8, 3, 1, 85, 85, 8, 1}, {0x81}), GEMIMG_EUNSUPPORTED,
         GEMIMG_EUNSUPPORTED},
        {"12 planes", testing_support::image(HeaderFields{1, 8, 12, 1, 85, 85, 8, 1}, {0x81}),
         GEMIMG_EUNSUPPORTED, GEMIMG_EUNSUPPORTED},
        {"XIMG colour model 1", ximgBadModel, GEMIMG_EUNSUPPORTED, GEMIMG_EUNSUPPORTED},
        {"header cut inside its palette", Bytes(ximg.begin(), ximg.begin() + 24),
         GEMIMG_ETRUNCATED, GEMIMG_ETRUNCATED},
        {"header cut inside the XIMG signature", Bytes(ximg.begin(), ximg.begin() + 18), GEMIMG_ETRUNCATED,
         GEMIMG_ETRUNCATED},
        {"header cut before the colour model", Bytes(ximg.begin(), ximg.begin() + 21), GEMIMG_ETRUNCATED,
         GEMIMG_ETRUNCATED},
        {"long unsupported header cut short", Bytes(ximgBadModel.begin(), ximgBadModel.begin() + 30),
         GEMIMG_ETRUNCATED, GEMIMG_ETRUNCATED},
        {"no rows at all", Bytes(good.begin(), good.begin() + 16), GEMIMG_OK, GEMIMG_ETRUNCATED},
        {"whole", good, GEMIMG_OK, GEMIMG_OK},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        Ctx ctx;
        // The empty case passes a size of 0 with a data pointer that may be null. Setting it must
        // succeed; the refusal belongs to get_info.
        ASSERT_EQ(gemimg_set_buffer(ctx, c.file.data(), c.file.size()), GEMIMG_OK);
        gemimg_info info;
        EXPECT_EQ(gemimg_get_info(ctx, &info), c.info);
        EXPECT_EQ(gemimg_get_info(ctx, &info), c.info) << "a second call gives the same answer";
        // Uses a fresh context, so the decode is judged by itself and not by the header answer
        // that ctx has already given.
        const Decoded d = decodeBuffer(c.file);
        EXPECT_EQ(d.result, c.decode);
    }
}

// A prefix of a file, through get_info alone.
int infoOfPrefix(const Bytes &file, size_t length) {
    // The length must not exceed the size of the file, since the library is told to read that many
    // bytes from its data.
    Ctx c;
    EXPECT_EQ(gemimg_set_buffer(c, file.data(), length), GEMIMG_OK);
    gemimg_info info;
    return gemimg_get_info(c, &info);
}

// The words of a header, then bytes of rows.
Bytes headerWords(std::initializer_list<uint16_t> words, size_t totalWords, Bytes rows = {0x81}) {
    Bytes out;
    for (uint16_t w : words) gemimg_fixtures::putWord(out, w);
    // Pads the header with zero words to totalWords. The length the header claims is one of the
    // given words and is not checked against totalWords, so a header can be made to lie: the "7
    // words" case claims 7 and is written with 8.
    out.resize(2 * totalWords, 0);
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

// The letters "XI" and "MG" as words with the high byte first; side by side they spell the XIMG
// signature.
constexpr uint16_t kXI = 0x5849, kMG = 0x4D47;

// A header of each kind, read or not, and words that are not a header.
std::vector<std::pair<std::string, Bytes>> headersOfEveryKind() {
    std::vector<std::pair<std::string, Bytes>> out;
    for (uint16_t version : std::initializer_list<uint16_t>{1, 2})
        for (uint16_t planes : std::initializer_list<uint16_t>{1, 2, 4, 8}) {
            const std::string name = "v" + std::to_string(version) + " " + std::to_string(planes) + " planes";
            // Eight header words, two of signature, one of colour model, then three for each of
            // the 2^planes palette entries: 17 words for 1 plane, 59 for 4 and 779 for 8. The last
            // is the source of the 779 in the cases further down.
            const uint16_t words = static_cast<uint16_t>(11 + 3 * (1u << planes));
            out.emplace_back("XIMG " + name, headerWords({version, words, planes, 1, 85, 85, 8, 1, kXI, kMG, 0},
                                                         words));
            out.emplace_back("plain " + name, headerWords({version, 8, planes, 1, 85, 85, 8, 1}, 8));
            out.emplace_back("9 words " + name, headerWords({version, 9, planes, 1, 85, 85, 8, 1, 0}, 9));
        }
    // Eleven words end right after the colour model, so these headers carry no palette.
    for (uint16_t planes : std::initializer_list<uint16_t>{8, 16, 24, 32})
        out.emplace_back("bare XIMG " + std::to_string(planes),
                         headerWords({1, 11, planes, 1, 85, 85, 8, 1, kXI, kMG, 0}, 11, Bytes(40, 0x81)));
    out.emplace_back("plain grey", headerWords({1, 9, 4, 1, 85, 85, 8, 1, 1}, 9));
    out.emplace_back("Ventura", headerWords({1, 9, 1, 3, 85, 85, 8, 1, 3}, 9, {0x88}));
    for (uint16_t planes : std::initializer_list<uint16_t>{1, 2, 4})
        out.emplace_back("HyperPaint " + std::to_string(planes),
                         headerWords({1, 25, planes, 1, 85, 85, 8, 1, 0x0080, 0x0777}, 25));
    out.emplace_back("STTT", headerWords({1, 27, 4, 1, 85, 85, 8, 1, 0x5354, 0x5454, 16, 0x0777}, 27));
    out.emplace_back("TIMG", headerWords({3, 14, 15, 1, 85, 85, 8, 1, 0x5449, 0x4D47, 3, 5, 5, 5}, 14, Bytes(15, 1)));
    // Unsupported: GEM words of no kind read.
    out.emplace_back("3 planes", headerWords({1, 8, 3, 1, 85, 85, 8, 1}, 8));
    out.emplace_back("XIMG colour model 1", headerWords({1, 59, 4, 1, 85, 85, 8, 1, kXI, kMG, 1}, 59));
    // The groups here are only for the reader, as expectPrefixesAgree compares with whatever
    // answer the whole file gets. For these words that answer is GEMIMG_EFORMAT, which
    // PrefixesAreRefusedAtTheByteThatDecides checks from 22 bytes on.
    out.emplace_back("779 words, colour model 1", headerWords({1, 779, 8, 1, 85, 85, 8, 1, kXI, kMG, 1}, 779));
    // The length fits a palette of 16 entries, (59 - 11) / 3, while 8 planes would call for 256
    // and 779 words.
    out.emplace_back("XIMG of 8 planes, 59 words", headerWords({1, 59, 8, 1, 85, 85, 8, 1, kXI, kMG, 0}, 59));
    out.emplace_back("255 words", headerWords({1, 255, 1, 1, 85, 85, 8, 1}, 255));
    // Beyond the limits.
    out.emplace_back("65535 x 65535", headerWords({1, 8, 1, 1, 85, 85, 65535, 65535}, 8));
    // Not GEM images, decided at different bytes.
    out.emplace_back("779 words, XIMX", headerWords({1, 779, 8, 1, 85, 85, 8, 1, kXI, 0x4D58, 0}, 779));
    out.emplace_back("779 words, 4 planes", headerWords({1, 779, 4, 1, 85, 85, 8, 1, kXI, kMG, 0}, 779));
    out.emplace_back("779 words, version 3", headerWords({3, 779, 8, 1, 85, 85, 8, 1, kXI, kMG, 0}, 779));
    out.emplace_back("778 words", headerWords({1, 778, 8, 1, 85, 85, 8, 1, kXI, kMG, 0}, 778));
    // The padding makes the file as long as the header claims, 2560 bytes, so a refusal cannot be
    // put down to missing bytes.
    out.emplace_back("0x0500 words", headerWords({1, 0x0500, 8, 1, 85, 85, 8, 1}, 0x0500));
    out.emplace_back("7 words", headerWords({1, 7, 1, 1, 85, 85, 8, 1}, 8));
    out.emplace_back("planes 0x0101", headerWords({1, 8, 0x0101, 1, 85, 85, 8, 1}, 8));
    out.emplace_back("version 0x0101", headerWords({0x0101, 8, 1, 1, 85, 85, 8, 1}, 8));
    return out;
}

// Every prefix of a file gets the whole file's answer, or ETRUNCATED while
// the bytes that decide it have not arrived: a GEM header (read, not read or
// beyond the limits) is truncated until it is whole, and once a prefix is not
// a GEM image no longer one is.
void expectPrefixesAgree(const std::string &name, const Bytes &file) {
    // A fatal check in here returns from this function only; the calling loop goes on to its next
    // file, and the trace says which one failed.
    SCOPED_TRACE(name);
    Ctx full;
    ASSERT_EQ(gemimg_set_buffer(full, file.data(), file.size()), GEMIMG_OK);
    gemimg_info info;
    const int whole = gemimg_get_info(full, &info);
    // For a recognised header the answer must settle exactly where the header ends, so its own
    // length is taken from info, which is filled in for unsupported and over-limit headers too. A
    // file that is no GEM image has no such length, and all its prefixes are tried.
    const size_t headerBytes = whole == GEMIMG_EFORMAT ? file.size() : size_t{2} * info.header_words;
    ASSERT_LE(headerBytes, file.size());
    bool refused = false;
    // Goes two bytes past the header to see that row data does not change the answer, and stops
    // there because trying every prefix of a whole picture would cost time without testing the
    // header further.
    for (size_t length = 0; length <= std::min(file.size(), headerBytes + 2); ++length) {
        SCOPED_TRACE("the first " + std::to_string(length) + " bytes");
        const int got = infoOfPrefix(file, length);
        if (length == 0) {
            EXPECT_EQ(got, GEMIMG_EFORMAT) << "no bytes are no image";
        } else if (length >= headerBytes) {
            EXPECT_EQ(got, whole);
        } else if (whole != GEMIMG_EFORMAT) {
            ASSERT_EQ(got, GEMIMG_ETRUNCATED);
        } else {
            ASSERT_TRUE(got == GEMIMG_ETRUNCATED || got == GEMIMG_EFORMAT) << got;
            ASSERT_FALSE(refused && got != GEMIMG_EFORMAT) << "refused before, not now";
            // Remembers the refusal so the check above can catch a later prefix going back to
            // truncated. The answers may change once, from truncated to refused, and never the
            // other way.
            refused = got == GEMIMG_EFORMAT;
        }
        // A stream of single bytes gives the same answer.
        const Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(length));
        // Gets the same prefix through the stream path, where the end is met as a read of zero
        // bytes instead of a known size.
        Ctx s;
        Stream stream{&prefix, 1};
        ASSERT_EQ(gemimg_set_stream(s, readStream, &stream), GEMIMG_OK);
        EXPECT_EQ(gemimg_get_info(s, &info), got);
    }
}

TEST(Codec, EveryPrefixOfEveryKindOfHeaderAgreesWithTheWholeFile) {
    for (const auto &[name, file] : headersOfEveryKind()) expectPrefixesAgree(name, file);
}

TEST(Codec, EveryPrefixOfEverySampleAgreesWithTheWholeFile) {
    int files = 0;
    for (const fs::path &dir : {testing_support::samplesDir(), testing_support::variantsDir(),
                                testing_support::samplesDir() / "variants-new"}) {
        // A folder that is absent is passed over quietly here; the count at the end is what
        // notices that samples are missing.
        if (dir.empty() || !fs::is_directory(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".img") continue;
            expectPrefixesAgree(entry.path().filename().string(), testing_support::readFile(entry.path()));
            ++files;
        }
    }
    EXPECT_GE(files, 94) << "the shared sample folder";
}

// Where a file stops being a GEM image: before that byte its prefixes may
// still be one, from it on they are not.
TEST(Codec, PrefixesAreRefusedAtTheByteThatDecides) {
    struct Case {
        const char *name;
        Bytes file;
        size_t decidedAt; // prefixes of this many bytes or more are not a GEM image
    };
    // The counts follow from words stored high byte first. A length of 0x0500 is refused by its
    // high byte, the third of the file, but 0x030C only by the fourth, because 779 is 0x030B and
    // shares the high byte. Version 3 with 779 words falls at the third byte: version 3 alone is
    // possible, but not with a length that starts with 0x03.
    const Case cases[] = {
        {"version 0x0101", headerWords({0x0101, 8, 1, 1, 85, 85, 8, 1}, 8), 1},
        {"header words 7", headerWords({1, 7, 1, 1, 85, 85, 8, 1}, 8), 4},
        {"header words 0x0500", headerWords({1, 0x0500, 8, 1, 85, 85, 8, 1}, 8), 3},
        {"header words 0x030C", headerWords({1, 0x030C, 8, 1, 85, 85, 8, 1}, 8), 4},
        {"planes 0x0108", headerWords({1, 8, 0x0108, 1, 85, 85, 8, 1}, 8), 5},
        {"779 words of 4 planes", headerWords({1, 779, 4, 1, 85, 85, 8, 1, kXI, kMG, 0}, 779), 6},
        {"779 words, version 3", headerWords({3, 779, 8, 1, 85, 85, 8, 1, kXI, kMG, 0}, 779), 3},
        {"779 words, xIMG", headerWords({1, 779, 8, 1, 85, 85, 8, 1, 0x7849, kMG, 0}, 779), 17},
        {"779 words, XIMX", headerWords({1, 779, 8, 1, 85, 85, 8, 1, kXI, 0x4D58, 0}, 779), 20},
        {"779 words, colour model 0x0100", headerWords({1, 779, 8, 1, 85, 85, 8, 1, kXI, kMG, 0x0100}, 779), 21},
        {"779 words, colour model 1", headerWords({1, 779, 8, 1, 85, 85, 8, 1, kXI, kMG, 1}, 779), 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Length 0 is left out since no bytes at all are already refused. Three lengths beyond the
        // deciding one show that the refusal holds. Each file must have at least decidedAt + 3
        // bytes for this.
        for (size_t length = 1; length < c.decidedAt + 4; ++length)
            EXPECT_EQ(infoOfPrefix(c.file, length), length < c.decidedAt ? GEMIMG_ETRUNCATED : GEMIMG_EFORMAT)
                << length << " bytes";
    }
}

// Fed input.

// Decodes a file fed in pieces that end at the given offsets (then the rest),
// taking every row that can be had after each piece. The picture holds the
// rows decoded; the result is get_info's error, the row's error, or OK.
Decoded decodeFed(const Bytes &file, const std::vector<size_t> &cuts, int fmt = GEMIMG_FMT_RGB8) {
    Ctx c;
    Decoded d;
    EXPECT_EQ(gemimg_set_feed(c), GEMIMG_OK);
    // Set once the header has been read and decode_start has succeeded; later pieces then go
    // straight to the rows.
    bool started = false;
    bool finished = false;
    Bytes row;
    // Takes what the bytes so far give; false once the decoding has ended.
    const auto take = [&]() {
        if (!started) {
            const int info = gemimg_get_info(c, &d.info);
            // Returning true means that more bytes may help. Nothing is stored in result, so an
            // undecided header cannot be mistaken for an answer.
            if (info == GEMIMG_EAGAIN) return true;
            d.result = info;
            if (info != GEMIMG_OK) return false;
            EXPECT_EQ(gemimg_decode_start(c, fmt), GEMIMG_OK);
            size_t size = 0;
            EXPECT_EQ(gemimg_decoded_size(c, fmt, &size), GEMIMG_OK);
            // Sized once, when the header is known, and then reused for every row; a picture of no
            // rows gives an empty row.
            row.resize(d.info.height ? size / d.info.height : 0);
            started = true;
        }
        for (;;) {
            const int r = gemimg_decode_row(c, row.data(), row.size());
            if (r == GEMIMG_EAGAIN) return true;
            if (r != GEMIMG_OK) {
                // The end of the image becomes OK so that the result can be compared directly with
                // that of decodeBuffer.
                d.result = r == GEMIMG_EOI ? GEMIMG_OK : r;
                return false;
            }
            d.pixels.insert(d.pixels.end(), row.begin(), row.end());
        }
    };
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(file.size());
    for (size_t end : ends) {
        // Brings each cut into the range from what was fed already to the size of the file. A cut
        // at 0, behind the last one or beyond the end therefore yields an empty or shortened piece
        // instead of a wrong length.
        end = std::min(std::max(end, at), file.size());
        // Feeding goes on after the decoding has ended, which also checks that surplus bytes are
        // accepted after a complete picture or an error.
        EXPECT_EQ(gemimg_feed(c, file.data() + at, end - at), GEMIMG_OK);
        at = end;
        if (!finished) finished = !take();
    }
    EXPECT_EQ(gemimg_feed_end(c), GEMIMG_OK);
    // With the end announced, "more input is needed" is no longer a valid answer, so this last
    // round must finish with a picture, an error or a truncated row.
    if (!finished) {
        finished = !take();
        EXPECT_TRUE(finished) << "the end fed gives every answer";
    }
    d.rows = gemimg_rows_decoded(c);
    return d;
}

std::vector<size_t> everyNBytes(size_t n, size_t size) {
    std::vector<size_t> cuts;
    // The size itself is left out because decodeFed adds it: n = 3 and size 10 give 3, 6, 9. A
    // piece size at or above the file size gives no cuts, hence one single piece. n must not be 0,
    // or the loop would not advance.
    for (size_t at = n; at < size; at += n) cuts.push_back(at);
    return cuts;
}

// The fed decoding agrees with the decoding from memory: the same answer,
// the same rows.
void expectFedAgrees(const Bytes &file, const std::vector<size_t> &cuts, int fmt = GEMIMG_FMT_RGB8) {
    Decoded want = decodeBuffer(file, fmt);
    const Decoded got = decodeFed(file, cuts, fmt);
    ASSERT_EQ(got.result, want.result) << gemimg_strerror(got.result);
    // Leaves when there are no pictures to compare: a height of 0 would be divided by below, and a
    // refused header leaves pixels empty. A file cut before its first row is complete still goes
    // on, since its pixels hold the white filler.
    if (want.info.height == 0 || (want.result != GEMIMG_OK && want.rows == 0 && want.pixels.empty())) return;
    ASSERT_EQ(got.rows, want.rows);
    // Decoding from memory fills missing rows with white, whereas decodeFed collects decoded rows
    // only. Cutting the buffer to want.rows makes them comparable: 192 bytes of 4 rows with 2
    // decoded become 96.
    want.pixels.resize(want.pixels.size() / want.info.height * want.rows);
    ASSERT_EQ(got.pixels, want.pixels);
}

std::vector<fs::path> everySampleFile() {
    std::vector<fs::path> files;
    for (const fs::path &dir : {testing_support::samplesDir(), testing_support::variantsDir(),
                                testing_support::samplesDir() / "variants-new"}) {
        if (dir.empty() || !fs::is_directory(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".img") files.push_back(entry.path());
    }
    // Directory order is not specified. Sorting gives each file the same random numbers on every
    // run, which the fixed seeds of the tests below depend on to be repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(CodecFed, EverySampleFedInPiecesOfAnySizeDecodesAsFromMemory) {
    const std::vector<fs::path> files = everySampleFile();
    EXPECT_GE(files.size(), 94u) << "the shared sample folder";
    std::mt19937 rng(22);
    for (const fs::path &path : files) {
        SCOPED_TRACE(path.filename().string());
        const Bytes file = testing_support::readFile(path);
        for (size_t n : {size_t{1}, size_t{3}, size_t{64}, size_t{4096}}) {
            SCOPED_TRACE("pieces of " + std::to_string(n));
            expectFedAgrees(file, everyNBytes(n, file.size()));
        }
        // Pieces cut anywhere, and the same in native indexes.
        std::vector<size_t> cuts;
        // The first cut is 0, so the context is asked for its header after an empty piece; the
        // following pieces are 1 to 300 bytes long.
        for (size_t at = 0; at < file.size(); at += 1 + rng() % 300) cuts.push_back(at);
        expectFedAgrees(file, cuts);
        expectFedAgrees(file, cuts, GEMIMG_FMT_NATIVE);
        // Cut short inside the picture.
        const Bytes half(file.begin(), file.begin() + static_cast<ptrdiff_t>(file.size() / 2));
        expectFedAgrees(half, everyNBytes(1, half.size()));
    }
}

TEST(CodecFed, DamagedFilesFedByteByByteDecodeAsFromMemory) {
    // Through every kind's decoder, TIMG's records that run on included.
    std::mt19937 rng(23);
    const std::vector<fs::path> files = everySampleFile();
    // Every third file is enough for the four rounds of damage made to each.
    for (size_t f = 0; f < files.size(); f += 3) {
        const Bytes whole = testing_support::readFile(files[f]);
        for (int round = 0; round < 4; ++round) {
            Bytes file = whole;
            // The offsets cover the header as well as the rows, so some rounds end in a refused or
            // different header. What counts is not the picture but that both ways of input give
            // the same result and the same rows.
            for (int i = 0; i < 6; ++i) file[rng() % file.size()] = static_cast<uint8_t>(rng());
            SCOPED_TRACE(files[f].filename().string() + ", round " + std::to_string(round));
            expectFedAgrees(file, everyNBytes(1 + rng() % 5, file.size()));
        }
    }
}

TEST(CodecFed, WaitsForTheHeaderAndTheRowThenDropsWhatFollows) {
    const Bytes file = fourRows();
    Ctx c;
    ASSERT_EQ(gemimg_set_feed(c), GEMIMG_OK);
    gemimg_info info;
    EXPECT_EQ(gemimg_get_info(c, &info), GEMIMG_EAGAIN);
    ASSERT_EQ(gemimg_feed(c, file.data(), 10), GEMIMG_OK);
    EXPECT_EQ(gemimg_get_info(c, &info), GEMIMG_EAGAIN);
    EXPECT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_EAGAIN);
    Bytes row(48);
    // The decode_start above answered that more input is needed and so did not begin the decoding;
    // asking for a row is still out of order.
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_ESTATE);
    EXPECT_EQ(gemimg_decode_image(c, row.data(), row.size(), GEMIMG_FMT_RGB8), GEMIMG_ESTATE) << "before the end";
    // The header, the first two rows and part of the line repeat of the last two.
    ASSERT_EQ(gemimg_feed(c, file.data() + 10, 11), GEMIMG_OK);
    ASSERT_EQ(gemimg_get_info(c, &info), GEMIMG_OK);
    EXPECT_EQ(info.width, 16u);
    ASSERT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_OK);
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_OK);
    EXPECT_EQ(row, rgbRow({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_OK);
    EXPECT_EQ(row, rgbRow({}));
    // The 21 bytes fed are the header, the two rows just read and 00 00 FF, the line repeat
    // without its count. The context must wait without consuming the row, so that it can go on
    // once the other 5 bytes arrive.
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_EAGAIN);
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_EAGAIN) << "asked again, nothing new";
    EXPECT_EQ(gemimg_rows_decoded(c), 2u);
    ASSERT_EQ(gemimg_feed(c, file.data() + 21, file.size() - 21), GEMIMG_OK);
    for (int y = 2; y < 4; ++y) {
        EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_OK) << y;
        EXPECT_EQ(row, rgbRow({0, 1, 2, 3, 12, 13, 14, 15})) << y;
    }
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_EOI);
    // Bytes after the picture are taken and dropped.
    const Bytes after(1 << 20, 0x5A);
    // Sixty-four pieces of 1 MiB, each expected to be accepted although the picture is finished.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(gemimg_feed(c, after.data(), after.size()), GEMIMG_OK);
    EXPECT_EQ(gemimg_feed_end(c), GEMIMG_OK);
    EXPECT_EQ(gemimg_feed(c, after.data(), 1), GEMIMG_ESTATE) << "after the end";
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_EOI);
}

TEST(CodecFed, CallsOnOtherInputAndTheEnd) {
    Ctx c;
    const Bytes file = fourRows();
    const uint8_t byte = 0;
    EXPECT_EQ(gemimg_feed(nullptr, &byte, 1), GEMIMG_EARG);
    EXPECT_EQ(gemimg_feed_end(nullptr), GEMIMG_EARG);
    EXPECT_EQ(gemimg_set_feed(nullptr), GEMIMG_EARG);
    EXPECT_EQ(gemimg_feed(c, &byte, 1), GEMIMG_ESTATE) << "no fed input";
    EXPECT_EQ(gemimg_feed_end(c), GEMIMG_ESTATE);
    ASSERT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    EXPECT_EQ(gemimg_feed(c, &byte, 1), GEMIMG_ESTATE) << "buffer input";
    ASSERT_EQ(gemimg_set_feed(c), GEMIMG_OK);
    EXPECT_EQ(gemimg_feed(c, nullptr, 1), GEMIMG_EARG);
    // A null pointer is an error only together with a length; feeding nothing is allowed.
    EXPECT_EQ(gemimg_feed(c, nullptr, 0), GEMIMG_OK);
    // Not a GEM image: refused as soon as the bytes say so, and more are dropped.
    const Bytes png = {0x89, 'P', 'N', 'G'};
    ASSERT_EQ(gemimg_feed(c, png.data(), png.size()), GEMIMG_OK);
    gemimg_info info;
    // No feed_end has been called: the first byte, 0x89, is already enough to refuse the file, so
    // the answer is not to ask for more.
    EXPECT_EQ(gemimg_get_info(c, &info), GEMIMG_EFORMAT);
    EXPECT_EQ(gemimg_feed(c, png.data(), png.size()), GEMIMG_OK);
    // Set again: a new input; the end of a header-only file is a picture of no rows.
    ASSERT_EQ(gemimg_set_feed(c), GEMIMG_OK);
    ASSERT_EQ(gemimg_feed(c, file.data(), 16), GEMIMG_OK);
    ASSERT_EQ(gemimg_feed_end(c), GEMIMG_OK);
    EXPECT_EQ(gemimg_get_info(c, &info), GEMIMG_OK);
    Bytes pixels(16 * 4 * 3);
    // With feed_end called, decode_image is allowed on fed input, where before the end it is out
    // of order. The header was whole, so the missing rows are reported as truncation.
    EXPECT_EQ(gemimg_decode_image(c, pixels.data(), pixels.size(), GEMIMG_FMT_RGB8), GEMIMG_ETRUNCATED);
    EXPECT_STREQ(gemimg_strerror(GEMIMG_EAGAIN), "more input is needed");
}

TEST(Codec, UnsupportedKindsStillDescribeTheirHeader) {
    const Bytes file = testing_support::image(HeaderFields{1, 8, 12, 1, 85, 85, 300, 20}, {0x81});
    Ctx c;
    ASSERT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    gemimg_info info;
    ASSERT_EQ(gemimg_get_info(c, &info), GEMIMG_EUNSUPPORTED);
    // The fields must be filled in although the call fails, so that a program can tell its user
    // what kind of picture it cannot show. expectPrefixesAgree needs header_words in the same way.
    EXPECT_EQ(info.planes, 12u);
    EXPECT_EQ(info.width, 300u);
    EXPECT_EQ(info.height, 20u);
    EXPECT_EQ(info.header_words, 8u);
    EXPECT_EQ(info.version, 1u);
    size_t size = 1;
    EXPECT_EQ(gemimg_decoded_size(c, GEMIMG_FMT_RGB8, &size), GEMIMG_EUNSUPPORTED);
    EXPECT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_EUNSUPPORTED);
}

TEST(Codec, LimitsRefuseBeforeDecoding) {
    // 65535 x 65535 at 8 planes, with almost no data: a limit must refuse it
    // up front, and without one it fails for want of data, not of memory.
    const Bytes bomb = testing_support::image(HeaderFields{1, 8, 8, 1, 85, 85, 65535, 65535}, {0x00, 0x00, 0xFF, 0xFF});
    // Zero stands for no limit. The limits themselves are still allowed: 65535 passes for a width
    // of 65535 and 65534 does not, and the pixel count likewise differs by one between the passing
    // and the failing case.
    const struct {
        uint32_t maxWidth, maxHeight;
        uint64_t maxPixels;
        int result;
    } cases[] = {
        {0, 0, 0, GEMIMG_OK},
        {65535, 65535, uint64_t{65535} * 65535, GEMIMG_OK},
        {65534, 0, 0, GEMIMG_ELIMITS},
        {0, 65534, 0, GEMIMG_ELIMITS},
        {0, 0, uint64_t{65535} * 65535 - 1, GEMIMG_ELIMITS},
        {1, 1, 1, GEMIMG_ELIMITS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.maxWidth) + " " + std::to_string(c.maxHeight) + " " + std::to_string(c.maxPixels));
        Ctx ctx;
        ASSERT_EQ(gemimg_set_limits(ctx, c.maxWidth, c.maxHeight, c.maxPixels), GEMIMG_OK);
        ASSERT_EQ(gemimg_set_buffer(ctx, bomb.data(), bomb.size()), GEMIMG_OK);
        gemimg_info info;
        EXPECT_EQ(gemimg_get_info(ctx, &info), c.result);
        EXPECT_EQ(info.width, 65535u) << "the header is described even beyond the limits";
        size_t size = 0;
        // Only the size is worked out, 65535 x 65535 x 3 = 12884508675 bytes; the test never
        // allocates it and decodes a single row instead.
        EXPECT_EQ(gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &size), c.result);
        EXPECT_EQ(gemimg_decode_start(ctx, GEMIMG_FMT_RGB8), c.result);
        if (c.result == GEMIMG_OK) {
            Bytes row(3 * 65535);
            EXPECT_EQ(gemimg_decode_row(ctx, row.data(), row.size()), GEMIMG_ETRUNCATED);
        }
    }
    // Limits set after the header was read apply to the decode.
    Ctx ctx;
    ASSERT_EQ(gemimg_set_buffer(ctx, bomb.data(), bomb.size()), GEMIMG_OK);
    gemimg_info info;
    ASSERT_EQ(gemimg_get_info(ctx, &info), GEMIMG_OK);
    ASSERT_EQ(gemimg_set_limits(ctx, 100, 0, 0), GEMIMG_OK);
    // The header was accepted without limits, so decode_start has to compare the size again and
    // not rely on the earlier answer.
    EXPECT_EQ(gemimg_decode_start(ctx, GEMIMG_FMT_RGB8), GEMIMG_ELIMITS);
}

TEST(Codec, ArgumentsBuffersAndOrderOfCalls) {
    const Bytes file = fourRows();
    EXPECT_EQ(gemimg_set_buffer(nullptr, file.data(), file.size()), GEMIMG_EARG);
    EXPECT_EQ(gemimg_set_stream(nullptr, readStream, nullptr), GEMIMG_EARG);
    EXPECT_EQ(gemimg_set_limits(nullptr, 0, 0, 0), GEMIMG_EARG);
    EXPECT_EQ(gemimg_decode_row(nullptr, nullptr, 0), GEMIMG_EARG);
    EXPECT_EQ(gemimg_rows_decoded(nullptr), 0u);
    gemimg_ctx_free(nullptr);

    Ctx c;
    gemimg_info info;
    // The context exists but has been given no input, which is an error in the order of calls and
    // not in the arguments.
    EXPECT_EQ(gemimg_get_info(c, &info), GEMIMG_ESTATE) << "no input yet";
    EXPECT_EQ(gemimg_set_buffer(c, nullptr, 5), GEMIMG_EARG);
    EXPECT_EQ(gemimg_set_stream(c, nullptr, nullptr), GEMIMG_EARG);
    ASSERT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    EXPECT_EQ(gemimg_get_info(c, nullptr), GEMIMG_EARG);
    Bytes row(48);
    EXPECT_EQ(gemimg_decode_row(c, row.data(), row.size()), GEMIMG_ESTATE) << "before decode_start";
    size_t size = 0;
    EXPECT_EQ(gemimg_decoded_size(c, 0, &size), GEMIMG_EARG);
    EXPECT_EQ(gemimg_decoded_size(c, GEMIMG_FMT_RGB8, nullptr), GEMIMG_EARG);
    ASSERT_EQ(gemimg_decoded_size(c, GEMIMG_FMT_RGB8, &size), GEMIMG_OK);
    EXPECT_EQ(size, 4u * 48);
    ASSERT_EQ(gemimg_decoded_size(c, GEMIMG_FMT_RGBA8, &size), GEMIMG_OK);
    EXPECT_EQ(size, 4u * 64);
    ASSERT_EQ(gemimg_decoded_size(c, GEMIMG_FMT_NATIVE, &size), GEMIMG_OK);
    // Sixteen pixels of 1 bit fill 2 bytes, for 4 rows.
    EXPECT_EQ(size, 4u * 2);
    Bytes out(4 * 48);
    // One byte too few. This and the next two refusals must leave the context as it was, because
    // the decode_start after them is expected to succeed.
    EXPECT_EQ(gemimg_decode_image(c, out.data(), out.size() - 1, GEMIMG_FMT_RGB8), GEMIMG_EBUFSIZ);
    EXPECT_EQ(gemimg_decode_image(c, nullptr, out.size(), GEMIMG_FMT_RGB8), GEMIMG_EARG);
    EXPECT_EQ(gemimg_decode_start(c, 99), GEMIMG_EARG);
    ASSERT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_OK);
    EXPECT_EQ(gemimg_decode_row(c, row.data(), 47), GEMIMG_EBUFSIZ);
    EXPECT_EQ(gemimg_decode_row(c, nullptr, 48), GEMIMG_EARG);
    EXPECT_EQ(gemimg_rows_decoded(c), 0u) << "refused calls take no row";
    EXPECT_EQ(gemimg_decode_start(c, GEMIMG_FMT_RGB8), GEMIMG_ESTATE) << "decoding has begun";
    EXPECT_EQ(gemimg_decode_image(c, out.data(), out.size(), GEMIMG_FMT_RGB8), GEMIMG_ESTATE);

    // New input starts over; the same context decodes it whole.
    ASSERT_EQ(gemimg_set_buffer(c, file.data(), file.size()), GEMIMG_OK);
    EXPECT_EQ(gemimg_decode_image(c, out.data(), out.size(), GEMIMG_FMT_RGB8), GEMIMG_OK);
    EXPECT_EQ(gemimg_rows_decoded(c), 4u);
}

TEST(Codec, StreamErrorsAndShortReads) {
    const Bytes file = fourRows();
    // With one byte per read, 0, 1 and 5 fail inside the 16-byte header, and 17 lets the header
    // and one byte of rows through, so the failure is met while decoding. Each must come back as a
    // read error and not as truncated input.
    for (int failAfter : {0, 1, 5, 17}) {
        SCOPED_TRACE("fails after " + std::to_string(failAfter) + " reads");
        Ctx c;
        Stream s{&file, 1};
        s.failAfter = failAfter;
        ASSERT_EQ(gemimg_set_stream(c, readStream, &s), GEMIMG_OK);
        const Decoded d = decodeWhole(c, GEMIMG_FMT_RGB8);
        EXPECT_EQ(d.result, GEMIMG_EIO);
    }
    // A read that claims more than it was asked for is an error, not an overread.
    Ctx c;
    // The callback writes nothing to its buffer and only overstates the count; without a capture,
    // the lambda converts to the plain function pointer that the C function takes.
    ASSERT_EQ(gemimg_set_stream(
                  c,
                  [](void *, void *, size_t length, size_t *got) {
                      *got = length + 1;
                      return 0;
                  },
                  nullptr),
              GEMIMG_OK);
    gemimg_info info;
    EXPECT_EQ(gemimg_get_info(c, &info), GEMIMG_EIO);
}

// The stream is read front to back and no further than the image needs.
TEST(Codec, StreamStopsWhereTheImageEnds) {
    Bytes file = fourRows();
    const size_t imageBytes = file.size();
    file.resize(imageBytes + 5000, 0x42);
    Ctx c;
    // Handing out single bytes makes s.at the exact number the decoder has asked for; larger steps
    // could hide reading ahead.
    Stream s{&file, 1};
    ASSERT_EQ(gemimg_set_stream(c, readStream, &s), GEMIMG_OK);
    Bytes out(4 * 48);
    ASSERT_EQ(gemimg_decode_image(c, out.data(), out.size(), GEMIMG_FMT_RGB8), GEMIMG_OK);
    EXPECT_EQ(s.at, imageBytes);
}

TEST(Codec, NamesAndVersion) {
    EXPECT_STREQ(gemimg_version(), (std::to_string(GEMIMG_VERSION_MAJOR) + "." + std::to_string(GEMIMG_VERSION_MINOR) +
                                    "." + std::to_string(GEMIMG_VERSION_PATCH))
                                       .c_str());
    EXPECT_STREQ(gemimg_strerror(GEMIMG_EFORMAT), "not a GEM image");
    // Counts through the result codes from the lowest to the highest, so a code added between them
    // without a text of its own fails here.
    for (int r = GEMIMG_ESTATE; r <= GEMIMG_EOI; ++r) EXPECT_STRNE(gemimg_strerror(r), "unknown result") << r;
    EXPECT_STREQ(gemimg_strerror(-100), "unknown result");
    const char *names[] = {"plain", "plain (grey)", "XIMG", "HyperPaint", "STTT", "TIMG", "Ventura"};
    // The names are listed in the order of the kind values, which start at 1, hence k - 1. A new
    // kind needs its name at the matching place.
    for (int k = GEMIMG_KIND_PLAIN; k <= GEMIMG_KIND_VENTURA; ++k) EXPECT_STREQ(gemimg_kind_name(k), names[k - 1]);
    EXPECT_STREQ(gemimg_kind_name(0), "unknown");
}

// Contexts share nothing: threads decoding the samples at once get what one
// thread gets.
TEST(Concurrency, CodecContextsShareNothing) {
    const fs::path dir = testing_support::samplesDir();
    ASSERT_FALSE(dir.empty()) << "the shared sample folder is missing";
    std::vector<Bytes> files;
    // Takes every sample, those without an expected picture too: the comparison is with this
    // program's own single-threaded result, not with the manifest.
    for (const auto &s : testing_support::readManifest()) files.push_back(testing_support::readFile(dir / s.file));
    std::vector<Bytes> expected;
    for (const Bytes &f : files) expected.push_back(decodeBuffer(f).pixels);
    constexpr int kThreads = 8;
    // One counter for each thread, written by that thread alone, so no lock is needed; the main
    // thread reads them after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < files.size(); ++i) {
                // Starts each thread seven files further on, so different pictures are being
                // decoded at the same time: thread 3 begins with file 21, wrapping round at the
                // end of the list.
                const size_t k = (i + static_cast<size_t>(t) * 7) % files.size();
                if (decodeStream(files[k], 4096).pixels != expected[k]) ++mismatches[static_cast<size_t>(t)];
            }
        });
    // Joining comes before the counters are read, and also before the vectors that the threads use
    // by reference go out of scope.
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

} // namespace
