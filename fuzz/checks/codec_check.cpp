/*
 * Decodes one input by several routes and returns a message for the first disagreement, or an
 * empty string when there is none. checkCodecInput takes the chunk size and pixel format from the
 * first byte and leaves the rest as the file. checkCodec then decodes that file from memory and
 * through a stream, compares both with each other and with the probe, and finally repeats the
 * decode row by row. Each decode has a context of its own, so no state carries over between
 * routes.
 */
#include "checks/codec_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gemimg/codec.h"

namespace gemimg_checks {
namespace {

// Images beyond these are refused up front, which keeps every run small.
constexpr uint32_t kMaxSide = 4096;
// This is 4194304 pixels, a tighter bound than the sides alone: 4096 by 4096 would be four times
// as many.
constexpr uint64_t kMaxPixels = 1 << 22;

// Hands out at most step bytes a call, so that headers and records get split at awkward places.
struct Stream {
    const uint8_t *data;
    size_t size;
    size_t step;
    size_t at = 0;
};

// The end of the input shows as zero bytes with return value 0, not as an error. With size 7 and
// step 3, large requests get 3, 3, 1 and then 0 bytes.
int readStream(void *user, void *dest, size_t length, size_t *got) {
    auto &s = *static_cast<Stream *>(user);
    const size_t n = std::min({length, s.step, s.size - s.at});
    if (n != 0) std::memcpy(dest, s.data + s.at, n);
    s.at += n;
    *got = n;
    return 0;
}

// What one route produced, kept apart from its context so that it can be compared after the
// context is freed.
struct Outcome {
    int info = 0;
    int result = 0;
    uint32_t rows = 0;
    gemimg_info described{};
    std::vector<uint8_t> pixels;
};

struct Ctx {
    gemimg_ctx *c = gemimg_ctx_new();
    ~Ctx() { gemimg_ctx_free(c); }
};

Outcome decodeWhole(gemimg_ctx *c, int fmt) {
    Outcome o;
    // Limits are set before the header is read, so that gemimg_get_info already answers
    // GEMIMG_ELIMITS for an image too large.
    gemimg_set_limits(c, kMaxSide, kMaxSide, kMaxPixels);
    o.info = gemimg_get_info(c, &o.described);
    if (o.info != GEMIMG_OK) {
        o.result = o.info;
        return o;
    }
    size_t size = 0;
    o.result = gemimg_decoded_size(c, fmt, &size);
    if (o.result != GEMIMG_OK) return o;
    // The fill differs from 0xFF, so bytes the decoder left untouched fail the white check in
    // checkCodec.
    o.pixels.assign(size, 0x5A);
    o.result = gemimg_decode_image(c, o.pixels.data(), o.pixels.size(), fmt);
    o.rows = gemimg_rows_decoded(c);
    return o;
}

Outcome decodeRows(const uint8_t *file, size_t size, int fmt) {
    Outcome o;
    Ctx ctx;
    gemimg_set_buffer(ctx.c, file, size);
    gemimg_set_limits(ctx.c, kMaxSide, kMaxSide, kMaxPixels);
    o.info = gemimg_get_info(ctx.c, &o.described);
    o.result = gemimg_decode_start(ctx.c, fmt);
    if (o.result != GEMIMG_OK) return o;
    size_t total = 0;
    gemimg_decoded_size(ctx.c, fmt, &total);
    // The row size is derived from the whole: 300 bytes over 10 rows give 30. An image of no rows
    // would divide by zero.
    const size_t rowBytes = o.described.height ? total / o.described.height : 0;
    std::vector<uint8_t> row(rowBytes);
    for (;;) {
        o.result = gemimg_decode_row(ctx.c, row.data(), row.size());
        // On GEMIMG_ETRUNCATED the row buffer is still appended before the loop ends, so pixels
        // may hold more than the rows counted as decoded.
        if (o.result != GEMIMG_OK && o.result != GEMIMG_ETRUNCATED) break;
        o.pixels.insert(o.pixels.end(), row.begin(), row.end());
        if (o.result != GEMIMG_OK) break;
    }
    o.rows = gemimg_rows_decoded(ctx.c);
    return o;
}

// Relies on the result codes being consecutive, with GEMIMG_ESTATE the lowest and GEMIMG_EOI the
// highest.
bool isKnownResult(int r) { return r >= GEMIMG_ESTATE && r <= GEMIMG_EOI; }

} // namespace

// step must not be 0, or the stream would look empty from its first read.
std::string checkCodec(const uint8_t *file, size_t size, size_t step, int fmt) {
    Outcome memory, streamed;
    {
        Ctx ctx;
        if (ctx.c == nullptr) return "gemimg_ctx_new failed";
        gemimg_set_buffer(ctx.c, file, size);
        memory = decodeWhole(ctx.c, fmt);
    }
    {
        Ctx ctx;
        Stream s{file, size, step};
        gemimg_set_stream(ctx.c, readStream, &s);
        streamed = decodeWhole(ctx.c, fmt);
        if (s.at > size) return "the stream read past its input";
    }
    // The probe on the same bytes says what the header reader says: the same
    // kind, unsupported or not GEM; "cannot tell" only while the header is
    // cut short.
    int32_t kind = -1;
    const int probed = gemimg_probe(file, size, &kind);
    if (probed != GEMIMG_OK && kind != -1) return "the probe set a kind without GEMIMG_OK";
    switch (memory.info) {
    case GEMIMG_OK:
    // Over the limits the header was still read and its kind is known; the probe is given no
    // limits and has to answer GEMIMG_OK.
    case GEMIMG_ELIMITS:
        if (probed != GEMIMG_OK || kind != memory.described.kind) return "the probe does not tell the kind get_info reads";
        break;
    case GEMIMG_EUNSUPPORTED:
        if (probed != GEMIMG_EUNSUPPORTED) return "the probe differs from get_info on an unsupported header";
        break;
    case GEMIMG_EFORMAT:
        // Empty input is the one case where the two differ: GEMIMG_EFORMAT from get_info,
        // GEMIMG_ETRUNCATED from the probe.
        if (probed != (size == 0 ? GEMIMG_ETRUNCATED : GEMIMG_EFORMAT)) return "the probe differs from get_info on no GEM";
        break;
    default:
        if (probed == GEMIMG_EFORMAT) return "the probe calls a header cut short no GEM image";
    }
    if (!isKnownResult(memory.result)) return "unknown result " + std::to_string(memory.result);
    if (memory.info != streamed.info) return "get_info differs between memory and stream";
    if (memory.result != streamed.result) return "decode result differs between memory and stream";
    if (memory.rows != streamed.rows) return "rows decoded differ between memory and stream";
    if (memory.pixels != streamed.pixels) return "pixels differ between memory and stream";
    if (memory.info != GEMIMG_OK) return "";

    const gemimg_info &info = memory.described;
    if (info.width > kMaxSide || info.height > kMaxSide) return "an image beyond the limits was decoded";
    if (memory.result == GEMIMG_OK && memory.rows != info.height) return "OK with rows missing";
    // With height 0 the row count reaches the height at once, so such images are exempt.
    if (memory.result != GEMIMG_OK && memory.rows >= info.height && info.height > 0)
        return "an error with every row decoded";
    if (memory.result == GEMIMG_OK || memory.result == GEMIMG_ETRUNCATED) {
        const size_t rowBytes = info.height ? memory.pixels.size() / info.height : 0;
        // Native output of an image with a palette is left out, as its bytes need not be colours.
        // Elsewhere, with 4 of 10 rows decoded at 30 bytes each, bytes 120 to 299 must be 0xFF.
        if (fmt != GEMIMG_FMT_NATIVE || info.palette_size == 0) {
            for (size_t i = size_t{memory.rows} * rowBytes; i < memory.pixels.size(); ++i)
                if (memory.pixels[i] != 0xFF) return "a row the input did not hold is not white";
        }
        if (fmt == GEMIMG_FMT_RGBA8)
            for (size_t i = 3; i < memory.pixels.size(); i += 4)
                if (memory.pixels[i] != 0xFF) return "alpha is not 255";
        const Outcome rows = decodeRows(file, size, fmt);
        if (rows.rows != memory.rows) return "rows decoded differ row by row";
        // Row by row, a complete image ends with one more call that answers GEMIMG_EOI, where the
        // whole decode says GEMIMG_OK.
        const int rowEnd = memory.result == GEMIMG_OK ? GEMIMG_EOI : memory.result;
        if (rows.result != rowEnd) return "row-by-row result differs";
        const size_t realBytes = size_t{memory.rows} * rowBytes;
        // Only rows counted as decoded are compared. The size test must come first, because
        // std::equal reads that many bytes from rows.pixels.
        if (rows.pixels.size() < realBytes ||
            !std::equal(memory.pixels.begin(), memory.pixels.begin() + static_cast<long>(realBytes), rows.pixels.begin()))
            return "row-by-row pixels differ";
    }
    return "";
}

std::string checkCodecInput(const uint8_t *data, size_t size) {
    // There is no first byte to read here, so fixed settings are used.
    if (size == 0) return checkCodec(data, 0, 1, GEMIMG_FMT_RGB8);
    const uint8_t knobs = data[0];
    const size_t steps[4] = {1, 3, 61, 1 << 16};
    const int formats[4] = {GEMIMG_FMT_RGB8, GEMIMG_FMT_RGBA8, GEMIMG_FMT_NATIVE, GEMIMG_FMT_RGB8};
    // Bits 0 and 1 pick the step, bits 2 and 3 the format: 0x06 gives 61 bytes a read and
    // GEMIMG_FMT_RGBA8. GEMIMG_FMT_RGB8 is listed twice so that all four values are valid.
    return checkCodec(data + 1, size - 1, steps[knobs & 3], formats[(knobs >> 2) & 3]);
}

} // namespace gemimg_checks
