/*
 * Turns a few input bytes into a picture and checks that each route gives its pixels back.
 * pictureFromInput builds the rows, and checkPicture saves and loads them through the filter, then
 * has libgemimg read the saved file and its own encoding of the same rows. codecRows does each
 * libgemimg read, from memory or through readStream, and collect gathers the encoder's output. The
 * saved file is picked up from the shared scratch file, so the round trip has to run first.
 * Comparisons go through pixelBits, so padding bits don't count.
 */
#include "checks/pictures_check.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "checks/mem_file.h"
#include "checks/roundtrip_check.h"
#include "fixtures/picture_rows.h"
#include "gemimg/codec.h"

namespace gemimg_checks {
namespace {

using gemimg_fixtures::RowKind;

// Rounds up to whole bytes: 0 pixels take 0 bytes, 8 take 1 and 9 take 2.
size_t rowBytesOf(int32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

// The picture as the file holds it, top row first, packed rows one after
// another.
Bytes filePicture(const SaveImage &image) {
    Bytes out;
    for (int32_t r = 0; r < image.height; ++r) {
        // With bottomFirst, rows[0] is the lowest row, so for height 3 the order taken is 2, 1, 0.
        const Bytes &row = image.rows[static_cast<size_t>(image.bottomFirst ? image.height - 1 - r : r)];
        for (uint8_t b : row) out.push_back(image.invert ? static_cast<uint8_t>(~b) : b);
    }
    return out;
}

// The bits of the pixels only: the padding of each row's last byte cleared.
Bytes pixelBits(Bytes rows, int32_t width) {
    const size_t rowBytes = rowBytesOf(width);
    // The shift leaves a mask of the used high bits in the low byte: for width 77, 77 % 8 is 5 and
    // 0xFF00 >> 5 is 0x07F8, cut to 0xF8. A width that is a multiple of 8 has no padding.
    if (width % 8 != 0 && rowBytes != 0)
        for (size_t at = rowBytes - 1; at < rows.size(); at += rowBytes)
            rows[at] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
    return rows;
}

// Read position over a borrowed file; the bytes must outlive it. at never passes the file's size,
// because readStream clamps each step.
struct Stream {
    const Bytes *file;
    size_t step;
    size_t at = 0;
};

int readStream(void *user, void *dest, size_t length, size_t *got) {
    auto &s = *static_cast<Stream *>(user);
    // Subtracting at cannot wrap, as it never exceeds the size. At the end n is 0, which is
    // reported through got with the same return value of 0.
    const size_t n = std::min({length, s.step, s.file->size() - s.at});
    if (n != 0) std::memcpy(dest, s.file->data() + s.at, n);
    s.at += n;
    *got = n;
    return 0;
}

// The file read by libgemimg as indexes of one bit: whole, or row by row
// from a stream of `step` bytes a read. Empty with a message on failure.
std::string codecRows(const Bytes &file, size_t step, bool streamed, const SaveImage &image, Bytes &rows) {
    // From here on, failures are kept in fault instead of returning at once, so that the context
    // is freed on every path.
    gemimg_ctx *c = gemimg_ctx_new();
    if (c == nullptr) return "gemimg_ctx_new failed";
    Stream s{&file, step};
    if (streamed) gemimg_set_stream(c, readStream, &s);
    else gemimg_set_buffer(c, file.data(), file.size());
    gemimg_set_limits(c, 0, 0, 0);
    std::string fault;
    gemimg_info info{};
    int r = gemimg_get_info(c, &info);
    if (r != GEMIMG_OK) fault = "gemimg_get_info gave " + std::to_string(r);
    else if (info.width != static_cast<uint32_t>(image.width) || info.height != static_cast<uint32_t>(image.height) ||
             info.bits_per_pixel != 1)
        fault = "gemimg_get_info gave another shape";
    if (fault.empty() && !streamed) {
        size_t n = 0;
        gemimg_decoded_size(c, GEMIMG_FMT_NATIVE, &n);
        // The filler makes bytes that the decoder leaves unwritten show up as wrong pixels instead
        // of passing for zeros.
        rows.assign(n, 0x5A);
        r = gemimg_decode_image(c, rows.data(), rows.size(), GEMIMG_FMT_NATIVE);
        if (r != GEMIMG_OK) fault = "gemimg_decode_image gave " + std::to_string(r);
    } else if (fault.empty()) {
        r = gemimg_decode_start(c, GEMIMG_FMT_NATIVE);
        Bytes row(rowBytesOf(image.width));
        // Any result but GEMIMG_OK ends the loop, and just GEMIMG_EOI counts as success; a failed
        // start skips the loop and is caught by the same test. The number of rows isn't tested
        // here: a missing or extra row makes the caller's comparison differ in length.
        while (r == GEMIMG_OK) {
            r = gemimg_decode_row(c, row.data(), row.size());
            if (r == GEMIMG_OK) rows.insert(rows.end(), row.begin(), row.end());
        }
        if (r != GEMIMG_EOI) fault = "gemimg_decode_row gave " + std::to_string(r);
        if (s.at > file.size()) fault = "the stream read past its input";
    }
    gemimg_ctx_free(c);
    return fault;
}

int collect(void *user, const void *data, size_t length) {
    auto &out = *static_cast<Bytes *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + length);
    return 0;
}

} // namespace

SaveImage pictureFromInput(const uint8_t *data, size_t size) {
    // Zeroed first, so that an input shorter than 11 bytes reads as if padded with zeros.
    uint8_t head[kPictureInputBytes] = {};
    std::memcpy(head, data, std::min(size, sizeof head));
    SaveImage image;
    image.invert = head[0] & 8;
    image.bottomFirst = head[0] & 16;
    image.width = head[1] << 8 | head[2];
    // A width of 0 would divide by zero and has no pixels to limit, so it gets a fixed cap of 64
    // rows.
    const int32_t mostRows = image.width == 0 ? 64 : static_cast<int32_t>(kMaxPicturePixels / image.width);
    // The modulus is the cap plus one, so the cap itself can be reached. Width 4096 allows 1024
    // rows, and a stored height of 1500 becomes 1500 % 1025 = 475.
    image.height = (head[3] << 8 | head[4]) % (std::min(mostRows, 65535) + 1);
    const uint32_t seed = static_cast<uint32_t>(head[5] << 24 | head[6] << 16 | head[7] << 8 | head[8]);
    // Adding one gives 1 to 65536, so a stream step is never zero.
    image.readBufferSize = (head[9] << 8 | head[10]) + 1;

    // One generator runs through all rows, so a row's bytes depend on the draws made before it;
    // changing the order of draws changes what an existing input means.
    std::mt19937 rng(seed);
    const uint8_t *kinds = size > kPictureInputBytes ? data + kPictureInputBytes : nullptr;
    const size_t kindCount = size > kPictureInputBytes ? size - kPictureInputBytes : 0;
    image.rows.resize(static_cast<size_t>(image.height));
    for (size_t r = 0; r < image.rows.size(); ++r) {
        uint32_t kind = head[0] & 7;
        // Kinds given in the input win over the one in byte 0, and a 7 among them is just reduced
        // modulo the kinds, without a random draw.
        if (kindCount != 0) kind = kinds[r % kindCount];
        else if (kind == 7) kind = static_cast<uint32_t>(rng());
        image.rows[r] = gemimg_fixtures::pictureRow(static_cast<RowKind>(kind % gemimg_fixtures::kRowKinds), rng,
                                                    rowBytesOf(image.width));
    }
    return image;
}

std::string checkPicture(const FilterApi &filter, const SaveImage &image) {
    // Saved with fltSave and loaded back with fltLoad, every load check on
    // the saved file.
    std::string fault = checkRoundtrip(filter, image);
    if (!fault.empty()) return "save and load: " + fault;
    // Must follow checkRoundtrip, which leaves the saved file in the scratch file.
    const Bytes file = scratchFile().contents();
    const Bytes want = filePicture(image);

    // libgemimg reads the saved file to the same bits, whole and streamed.
    const auto step = static_cast<size_t>(image.readBufferSize);
    for (const bool streamed : {false, true}) {
        Bytes rows;
        fault = codecRows(file, step, streamed, image, rows);
        if (!fault.empty()) return std::string(streamed ? "streamed" : "whole") + " codec read: " + fault;
        if (pixelBits(rows, image.width) != pixelBits(want, image.width))
            return std::string(streamed ? "streamed" : "whole") + " codec read: other pixels";
    }

    // libgemimg encodes the picture, and reads it back.
    gemimg_image im{};
    im.width = static_cast<uint32_t>(image.width);
    im.height = static_cast<uint32_t>(image.height);
    im.bits_per_pixel = 1;
    // An empty picture has no row data to point at, so the encoder gets a null pointer.
    im.rows = want.empty() ? nullptr : want.data();
    im.stride = rowBytesOf(image.width);
    Bytes encoded;
    const int r = gemimg_encode_image(&im, nullptr, collect, &encoded);
    if (r != GEMIMG_OK) return "gemimg_encode_image gave " + std::to_string(r);
    Bytes rows;
    fault = codecRows(encoded, step, true, image, rows);
    if (!fault.empty()) return "reading what gemimg_encode_image wrote: " + fault;
    if (pixelBits(rows, image.width) != pixelBits(want, image.width))
        return "what gemimg_encode_image wrote reads back as other pixels";
    return {};
}

std::string checkPictureInput(const FilterApi &filter, const uint8_t *data, size_t size) {
    return checkPicture(filter, pictureFromInput(data, size));
}

} // namespace gemimg_checks
