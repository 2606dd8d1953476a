/*
 * Turns a fuzz input into a picture, encodes it and tests the resulting file against that picture.
 * checkEncodeInput takes its settings from the first five bytes and fills palette and rows from
 * the rest, then encodes once in a single call and once in bands and compares the bytes.
 * expectedRgb gives the picture that both referenceRead, which parses the file without the
 * library, and ourRead, which goes through the decoder, must reproduce. The size test comes last
 * because it takes the header length from a file referenceRead has already accepted. The first
 * failure ends the check and is returned as text.
 */
#include "checks/encode_check.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gemimg/codec.h"

namespace gemimg_checks {
namespace {

using Bytes = std::vector<uint8_t>;

// plain marks the one-bit picture passed without a palette: palette_size then stays 0 and no input
// bytes are spent on colours.
struct Depth {
    uint32_t bits;
    bool plain;
};

// Indexed by the low three bits of the first input byte, so there must be eight entries; the last
// two repeat 4 and 8 bits to leave no value without a depth.
constexpr Depth kDepths[] = {{1, true}, {1, false}, {2, false}, {4, false}, {8, false}, {24, false},
                             {4, false}, {8, false}};

int collect(void *user, const void *data, size_t length) {
    auto *out = static_cast<Bytes *>(user);
    const auto *b = static_cast<const uint8_t *>(data);
    out->insert(out->end(), b, b + length);
    return 0;
}

// Big-endian and without a bounds check: referenceRead compares the file size with 16 and then
// with the header length before it reads words here.
uint32_t wordAt(const Bytes &b, size_t at) { return static_cast<uint32_t>(b[at] << 8 | b[at + 1]); }

// Pixels lie from the high bits down, and since bits divides 8 an index stays within one byte.
// With 2 bits, x = 5 starts at bit 10, which is byte 1 shifted right by 8 - 2 - 2 = 4.
uint32_t indexAt(const uint8_t *row, uint32_t bits, uint32_t x) {
    const size_t bit = size_t{x} * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// The picture the image shows, RGB.
Bytes expectedRgb(const gemimg_image &im) {
    Bytes rgb;
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t *row = static_cast<const uint8_t *>(im.rows) + y * im.stride;
        for (uint32_t x = 0; x < im.width; ++x) {
            if (im.bits_per_pixel == 24) {
                rgb.insert(rgb.end(), row + 3 * x, row + 3 * x + 3);
                continue;
            }
            const uint32_t i = indexAt(row, im.bits_per_pixel, x);
            // Without a palette a set bit is black. With one, an index past its end is black too:
            // at 2 bits with 3 colours, index 3 gives 0, 0, 0.
            if (im.bits_per_pixel == 1 && im.palette_size == 0) rgb.insert(rgb.end(), 3, i != 0 ? 0x00 : 0xFF);
            else if (i < im.palette_size) rgb.insert(rgb.end(), im.palette[i], im.palette[i] + 3);
            else rgb.insert(rgb.end(), 3, 0x00);
        }
    }
    return rgb;
}

// Reads the records of one segment of n bytes at `at` into out; false when
// they do not fill it exactly.
bool readSegment(const Bytes &f, size_t &at, uint32_t p, size_t n, uint8_t *out) {
    size_t x = 0;
    while (x < n) {
        if (at >= f.size()) return false;
        const uint8_t c = f[at++];
        if (c == 0x00) {
            // Both the count and the p pattern bytes must be there before either is read. A count
            // of 0 is refused because 00 00 opens a line repeat, which may stand only at the start
            // of a line.
            if (at + 1 + p > f.size() || f[at] == 0) return false;
            const size_t k = f[at++];
            if (x + k * p > n) return false;
            for (size_t i = 0; i < k; ++i) std::memcpy(out + x + i * p, f.data() + at, p);
            at += p;
            x += k * p;
        } else if (c == 0x80) {
            if (at >= f.size()) return false;
            const size_t m = f[at++];
            if (at + m > f.size() || x + m > n) return false;
            std::memcpy(out + x, f.data() + at, m);
            at += m;
            x += m;
        } else {
            // The low seven bits count bytes and the top bit gives their value: 0x83 is three
            // bytes of FF, 0x03 three of 00. The branches above took the codes with a count of 0.
            const size_t m = c & 0x7F;
            if (x + m > n) return false;
            std::memset(out + x, (c & 0x80) != 0 ? 0xFF : 0x00, m);
            x += m;
        }
    }
    return true;
}

// The picture of a file as the format defines it, from our own encoder's
// header kinds: plain one plane, XIMG with a palette, 24-plane XIMG.
// repeats counts the line repeats.
std::string referenceRead(const Bytes &f, Bytes &rgb, uint32_t &repeats) {
    if (f.size() < 16) return "shorter than a header";
    const uint32_t words = wordAt(f, 2), planes = wordAt(f, 4), p = wordAt(f, 6);
    const uint32_t width = wordAt(f, 12), height = wordAt(f, 14);
    // From here on the palette reads stay inside the file, since the word count tested below
    // covers the whole palette.
    if (f.size() < 2 * size_t{words}) return "shorter than its header";
    std::vector<std::array<uint8_t, 3>> palette;
    if (planes == 1 && words == 8) {
        palette = {{255, 255, 255}, {0, 0, 0}};
    } else if (planes <= 8) {
        // Eleven words come before the palette and three words make one colour, so 4 planes need
        // 11 + 48 = 59 words.
        if (words != 11 + 3 * (1u << planes) || std::memcmp(f.data() + 16, "XIMG", 4) != 0) return "not an XIMG header";
        for (uint32_t i = 0; i < (1u << planes); ++i) {
            std::array<uint8_t, 3> c{};
            for (int k = 0; k < 3; ++k) {
                const uint32_t v = wordAt(f, 22 + 6 * i + 2 * k);
                if (v > 1000) return "a palette level past 1000";
                // Rounds to the nearest byte: level 502 gives (128010 + 500) / 1000 = 128.
                c[k] = static_cast<uint8_t>((v * 255 + 500) / 1000);
            }
            palette.push_back(c);
        }
    } else if (planes != 24 || words != 11) {
        return "planes " + std::to_string(planes) + " with " + std::to_string(words) + " header words";
    }
    // A 24-plane line is padded to 16 pixels, the others to a whole byte for each plane: a width
    // of 17 takes 96 bytes in the first case and 3 a plane in the second.
    const size_t stride = planes == 24 ? 3 * ((size_t{width} + 15) / 16 * 16) : (size_t{width} + 7) / 8;
    const size_t segments = planes == 24 ? 1 : planes;
    Bytes line(stride * segments);
    size_t at = 2 * size_t{words};
    rgb.clear();
    for (uint32_t y = 0; y < height;) {
        uint32_t copies = 1;
        if (at + 4 <= f.size() && f[at] == 0 && f[at + 1] == 0) {
            if (f[at + 2] != 0xFF || f[at + 3] < 2) return "a line repeat that is not 00 00 FF n, n >= 2";
            copies = f[at + 3];
            at += 4;
            ++repeats;
            if (y + copies > height) return "a line repeat past the last row";
        }
        for (size_t s = 0; s < segments; ++s)
            if (!readSegment(f, at, p, stride, line.data() + s * stride))
                return "row " + std::to_string(y) + ": plane " + std::to_string(s) + " does not end at its end";
        // y advances here and not in the outer loop, so a line with a repeat of 3 gives three rows
        // from one decoded buffer.
        for (uint32_t c = 0; c < copies; ++c, ++y)
            for (uint32_t x = 0; x < width; ++x) {
                if (planes == 24) {
                    rgb.insert(rgb.end(), line.begin() + 3 * x, line.begin() + 3 * x + 3);
                    continue;
                }
                uint32_t v = 0;
                // Plane 0 holds the lowest bit of the index: bits set in planes 0 and 2 alone give
                // colour 5.
                for (uint32_t pl = 0; pl < planes; ++pl) v |= ((line[pl * stride + x / 8] >> (7 - x % 8)) & 1u) << pl;
                rgb.insert(rgb.end(), palette[v].begin(), palette[v].end());
            }
    }
    if (at != f.size()) return "bytes after the last row";
    return "";
}

std::string ourRead(const Bytes &f, Bytes &rgb) {
    gemimg_ctx *c = gemimg_ctx_new();
    if (c == nullptr) return "no context";
    gemimg_set_buffer(c, f.data(), f.size());
    gemimg_info info{};
    int r = gemimg_get_info(c, &info);
    size_t size = 0;
    if (r == GEMIMG_OK) r = gemimg_decoded_size(c, GEMIMG_FMT_RGB8, &size);
    if (r == GEMIMG_OK) {
        rgb.assign(size, 0);
        r = gemimg_decode_image(c, rgb.data(), size, GEMIMG_FMT_RGB8);
    }
    gemimg_ctx_free(c);
    return r == GEMIMG_OK ? "" : gemimg_strerror(r);
}

// The most bytes a segment of n bytes takes: literals of 255 with one
// further head where the planner's cut of a literal splits it.
size_t literalBound(size_t n) { return n + 2 + 2 * (n / 255); }

} // namespace

std::string checkEncodeInput(const uint8_t *data, size_t size) {
    // Five bytes are settings, and next() divides by the body size, so at least one more byte is
    // needed.
    if (size < 6) return "";
    const Depth depth = kDepths[data[0] & 7];
    const bool noRepeats = (data[0] & 8) != 0;
    const bool fours = (data[0] & 16) != 0;
    const uint32_t width = 1 + (uint32_t{data[1]} << 8 | data[2]) % 600;
    const uint32_t height = 1 + data[3] % 48;
    const uint8_t *body = data + 5;
    const size_t bodySize = size - 5;
    size_t take = 0;
    const auto next = [&] { return body[take++ % bodySize]; };

    gemimg_image im{};
    im.width = width;
    im.height = height;
    im.bits_per_pixel = depth.bits;
    if (depth.bits <= 8 && !depth.plain) {
        // Sizes from 0 to the full palette come up for 1, 2 and 4 bits. At 8 bits one byte gives
        // 255 at the most, so index 255 lies outside the palette there.
        im.palette_size = data[4] % ((1u << depth.bits) + 1);
        for (uint32_t i = 0; i < im.palette_size; ++i)
            for (int k = 0; k < 3; ++k) im.palette[i][k] = next();
    }
    const size_t rowBytes = depth.bits == 24 ? 3 * size_t{width} : (size_t{width} * depth.bits + 7) / 8;
    // Up to three spare bytes follow a row and are filled from the input as well, so an encoder
    // that took them for pixels would change the picture.
    im.stride = rowBytes + (data[4] & 3);
    Bytes rows(im.stride * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *row = rows.data() + y * im.stride;
        // Row 0 satisfies y % 4 == 0, so a copied row has one above it.
        if (fours && y % 4 != 0) std::memcpy(row, row - im.stride, im.stride);
        else
            for (size_t i = 0; i < im.stride; ++i) row[i] = next();
    }
    im.rows = rows.data();
    gemimg_encode_options options{};
    if (noRepeats) options.flags = GEMIMG_ENCODE_NO_LINE_REPEATS;

    Bytes file;
    const int r = gemimg_encode_image(&im, &options, collect, &file);
    if (r != GEMIMG_OK) return std::string("gemimg_encode_image: ") + gemimg_strerror(r);
    // The streaming encoder given the rows in bands writes the same bytes.
    const uint32_t band = 1 + (data[4] >> 2) % height;
    Bytes streamed;
    gemimg_encoder *enc = nullptr;
    int sr = gemimg_encoder_new(&im, &options, collect, &streamed, &enc);
    for (uint32_t y = 0; y < height && sr == GEMIMG_OK; y += band)
        sr = gemimg_encoder_write_rows(enc, rows.data() + y * im.stride, im.stride, std::min(band, height - y));
    if (sr == GEMIMG_OK) sr = gemimg_encoder_finish(enc);
    gemimg_encoder_free(enc);
    if (sr != GEMIMG_OK) return std::string("the streaming encoder: ") + gemimg_strerror(sr);
    if (streamed != file) return "the streaming encoder's bytes differ";
    const Bytes want = expectedRgb(im);

    Bytes got;
    uint32_t repeats = 0;
    if (std::string why = referenceRead(file, got, repeats); !why.empty()) return "reference reader: " + why;
    if (got != want) return "the reference reader's picture differs";
    if (noRepeats && repeats != 0) return "a line repeat with line repeats off";
    if (std::string why = ourRead(file, got); !why.empty()) return "our decoder: " + why;
    if (got != want) return "our decoder's picture differs";
    const size_t segments = depth.bits == 24 ? 1 : depth.bits;
    const size_t segment = depth.bits == 24 ? 3 * ((size_t{width} + 15) / 16 * 16) : (size_t{width} + 7) / 8;
    // Header plus literals for each plane of each row; line repeats can only be worth using if
    // they stay within it. A row 17 wide at 4 bits has four segments of 3 bytes, so 4 * 5 = 20
    // bytes.
    const size_t bound = 2 * size_t{wordAt(file, 2)} + height * segments * literalBound(segment);
    if (file.size() > bound)
        return "the file has " + std::to_string(file.size()) + " bytes, literals alone take " + std::to_string(bound);
    return "";
}

} // namespace gemimg_checks
