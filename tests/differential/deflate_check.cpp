// The banded deflate against zlib's inflate: bands of every kind and size
// (none, one byte, past zlib's and the library's buffers), at every level and
// strategy, on one thread and on several. The stream inflates, read in
// pieces of any size into an output of any size, to the bands one after
// another, with a valid Adler-32, and is the same on any number of threads.
#include <zlib.h>

#include <algorithm>
#include <array>

#include "cli/png_deflate.h"
#include "cli/png_library.h"
#include "differential/checks.h"
#include "fixtures/picture_rows.h"

namespace differential {
namespace {

using Bytes = std::vector<uint8_t>;

// Inflates stream, in pieces of `in` bytes into an output of `out` bytes at
// a time; false unless it is one whole zlib stream and nothing after it.
bool inflatePieces(const Bytes &stream, size_t in, size_t out, Bytes &result) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return false;
    Bytes piece(out);
    size_t at = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        const size_t give = std::min(in, stream.size() - at);
        s.next_in = const_cast<uint8_t *>(stream.data() + at);
        s.avail_in = static_cast<uInt>(give);
        s.next_out = piece.data();
        s.avail_out = static_cast<uInt>(piece.size());
        rc = inflate(&s, Z_NO_FLUSH);
        at += give - s.avail_in;
        result.insert(result.end(), piece.begin(), piece.end() - s.avail_out);
        if (rc == Z_BUF_ERROR && at < stream.size()) rc = Z_OK; // more input to give
    }
    inflateEnd(&s);
    return rc == Z_STREAM_END && at == stream.size();
}

struct Deflated {
    cli::DeflateResult result;
    Bytes stream;
};

Deflated deflateAll(const cli::PngLibrary &z, const std::vector<Bytes> &bands, const cli::BandDeflate &settings) {
    Deflated d;
    d.result = cli::deflateBands(
        z, settings, bands.size(),
        [&](size_t i, std::vector<uint8_t> &bytes) {
            bytes = bands[i];
            return true;
        },
        [&](const uint8_t *data, size_t size) {
            d.stream.insert(d.stream.end(), data, data + size);
            return true;
        });
    return d;
}

} // namespace

std::string checkDeflate(uint64_t seed) {
    const cli::PngLibrary *z = cli::pngLibrary();
    if (z == nullptr) return "libpng and zlib cannot be loaded";
    std::mt19937 rng = caseRandom(seed);
    std::vector<Bytes> bands(1 + rng() % 6);
    Bytes all;
    for (Bytes &band : bands) {
        size_t n = 0;
        switch (rng() % 6) {
        case 0: n = rng() % 3; break;
        case 1: n = 1 + rng() % 300; break;
        case 2: n = rng() % 8 == 0 ? 1 + rng() % (3 << 20) : 1 + rng() % 200000; break;
        default: n = (pickWidth(rng) + 7) / 8 * (1 + rng() % 8);
        }
        const auto kind = static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds);
        band = gemimg_fixtures::pictureRow(kind, rng, n);
        all.insert(all.end(), band.begin(), band.end());
    }
    cli::BandDeflate settings;
    settings.level = std::array<int, 6>{Z_DEFAULT_COMPRESSION, 0, 1, 6, 9, Z_DEFAULT_COMPRESSION}[rng() % 6];
    settings.strategy = std::array<int, 5>{Z_DEFAULT_STRATEGY, Z_RLE, Z_RLE, Z_FILTERED, Z_HUFFMAN_ONLY}[rng() % 5];
    const std::string what = std::to_string(bands.size()) + " bands, " + std::to_string(all.size()) + " bytes, level " +
                             std::to_string(settings.level) + ", strategy " + std::to_string(settings.strategy) + ": ";

    settings.threads = 1;
    const Deflated one = deflateAll(*z, bands, settings);
    if (one.result != cli::DeflateResult::ok) return what + "deflateBands failed";
    const size_t in = static_cast<size_t>(pickBufferSize(rng));
    const size_t out = static_cast<size_t>(pickBufferSize(rng));
    Bytes back;
    if (!inflatePieces(one.stream, in, out, back))
        return what + "not one whole zlib stream (read " + std::to_string(in) + ", output " + std::to_string(out) + ")";
    if (back != all) return what + "inflates to other bytes";
    if (one.stream.size() < 2 || (one.stream[0] << 8 | one.stream[1]) != cli::zlibHeader(settings.level, settings.strategy))
        return what + "another zlib header";

    settings.threads = 2 + static_cast<unsigned>(rng() % 3);
    const Deflated many = deflateAll(*z, bands, settings);
    if (many.result != cli::DeflateResult::ok || many.stream != one.stream)
        return what + "another stream on " + std::to_string(settings.threads) + " threads";
    return {};
}

} // namespace differential
