// PNG output in bands: the zlib stream deflateBands builds, and the files
// writePng makes of it.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/png_deflate.h"
#include "cli/png_io.h"
#include "cli/png_library.h"
#include "cli/rows.h"
#include "support/files.h"
#include "cli/image/bitmap.h"
#include "cli/image/pixels.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests the band compressor alone, fed and drained by callbacks, and then writePng, which turns
// the rows of a picture into a file. Results are read back with zlib's own inflate or with libpng
// and compared with bytes and pixels worked out here. Where several thread counts are tried for
// the same output, the run on one thread is the reference that the others must equal byte for
// byte. Test data comes from seeded generators, so it is the same on every run. Sources and sinks
// that fail at a chosen point check how errors travel back.
const cli::PngLibrary &z() {
    const cli::PngLibrary *library = cli::pngLibrary();
    if (library == nullptr) ADD_FAILURE() << "libpng and zlib cannot be loaded";
    return *library;
}

// Sets ok only for one complete stream with nothing after it. zlib returns Z_STREAM_END only once
// the Adler-32 at the end matches, so ok covers the checksum too.
Bytes inflateAll(const Bytes &stream, bool &ok) {
    // Zeroed because inflateInit reads the allocator fields and the input pointer; null allocators
    // select zlib's own.
    z_stream s{};
    ok = inflateInit(&s) == Z_OK;
    Bytes out(1 << 16);
    size_t used = 0;
    // zlib's input pointer is not const by default, though inflate only reads through it.
    s.next_in = const_cast<uint8_t *>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (ok && rc == Z_OK) {
        // Doubling a full buffer means inflate always has room for output. A stream cut short then
        // ends the loop with Z_BUF_ERROR, as no progress is possible, instead of spinning.
        if (used == out.size()) out.resize(out.size() * 2);
        // Set again on each round because the resize may have moved the buffer.
        s.next_out = out.data() + used;
        s.avail_out = static_cast<uInt>(out.size() - used);
        rc = inflate(&s, Z_NO_FLUSH);
        used = out.size() - s.avail_out;
    }
    // Input left over means that something follows the end of the stream, such as a second stream
    // started for a later band.
    ok = ok && rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    out.resize(used);
    return out;
}

// Both counters take in successful calls only: pieces those of the sink, filled those of the
// source.
struct Streamed {
    cli::DeflateResult result;
    Bytes stream;
    size_t pieces = 0;
    size_t filled = 0;
};

// Runs the real function over bands held in memory. The default of SIZE_MAX for the two failure
// points is an index no band reaches, so nothing fails unless a test asks for it.
Streamed deflateBands(const std::vector<Bytes> &bands, const cli::BandDeflate &settings, size_t failFill = SIZE_MAX,
                      size_t failEmit = SIZE_MAX) {
    Streamed out;
    const auto fill = [&](size_t i, std::vector<uint8_t> &bytes) {
        // The counter has no lock, so this relies on the source being called for one band at a
        // time, in order. The sink touches other members.
        EXPECT_EQ(i, out.filled) << "bands asked for out of order";
        if (i == failFill) return false;
        ++out.filled;
        bytes = bands[i];
        return true;
    };
    const auto emit = [&](const uint8_t *data, size_t size) {
        // Refuses before anything is counted or appended, so after a failure pieces equals the
        // index of the refused band.
        if (out.pieces == failEmit) return false;
        ++out.pieces;
        out.stream.insert(out.stream.end(), data, data + size);
        return true;
    };
    out.result = cli::deflateBands(z(), settings, bands.size(), fill, emit);
    return out;
}

// Runs of 1 to 300 equal bytes, about two in three of them zeros, much like rows of a drawing. The
// last run is cut so that the size is exact: with 10 bytes left, a run of 120 adds 10.
Bytes runs(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b;
    while (b.size() < size) b.insert(b.end(), std::min<size_t>(1 + random() % 300, size - b.size()),
                                     static_cast<uint8_t>(random() % 3 == 0 ? random() : 0));
    return b;
}

// Evenly random bytes, which deflate cannot make smaller.
Bytes noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(size);
    for (auto &v : b) v = static_cast<uint8_t>(random());
    return b;
}

TEST(DeflateBands, TheStreamHoldsEveryBandInOrderAndIsTheSameOnAnyNumberOfThreads) {
    struct Case {
        const char *what;
        std::vector<Bytes> bands;
        int level, strategy;
    };
    // The sizes run from nothing to 3 MiB, so that empty bands, tiny ones and one far larger than
    // its neighbour all have to be joined into a single stream.
    const std::vector<Case> cases = {
        {"one band", {runs(5000, 1)}, Z_DEFAULT_COMPRESSION, Z_RLE},
        {"one empty band", {Bytes{}}, Z_DEFAULT_COMPRESSION, Z_RLE},
        {"an empty band between", {runs(3000, 2), Bytes{}, runs(3000, 3)}, Z_DEFAULT_COMPRESSION, Z_RLE},
        {"one-byte bands", std::vector<Bytes>(40, Bytes{7}), Z_DEFAULT_COMPRESSION, Z_RLE},
        {"more bands than slots", std::vector<Bytes>(37, runs(20000, 4)), Z_DEFAULT_COMPRESSION, Z_RLE},
        {"noise that does not compress", {noise(70000, 5), noise(70000, 6), noise(3, 7)}, Z_DEFAULT_COMPRESSION, Z_RLE},
        {"a large band", {runs(3 << 20, 8), runs(100, 9)}, Z_DEFAULT_COMPRESSION, Z_RLE},
        {"level 9", {runs(40000, 10), runs(40000, 11)}, 9, Z_DEFAULT_STRATEGY},
        {"stored", {noise(1000, 12), runs(1000, 13)}, 0, Z_DEFAULT_STRATEGY},
        {"Huffman only", {runs(1000, 14), runs(1000, 15)}, 1, Z_HUFFMAN_ONLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes all;
        for (const Bytes &b : c.bands) all.insert(all.end(), b.begin(), b.end());
        Bytes first;
        // One thread has to come first, as its stream is what the later counts are compared with.
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Streamed s = deflateBands(c.bands, {c.level, c.strategy, threads});
            ASSERT_EQ(s.result, cli::DeflateResult::ok);
            // Every band makes exactly one call to the sink, even an empty one.
            EXPECT_EQ(s.pieces, c.bands.size());
            bool ok = false;
            EXPECT_EQ(inflateAll(s.stream, ok), all);
            EXPECT_TRUE(ok) << "not one whole zlib stream with its Adler-32";
            if (threads == 1) first = s.stream;
            else EXPECT_EQ(s.stream, first);
        }
    }
}

// PNG rows of `line` bytes (filter byte 0, then the row) of a kind.
Bytes pngRows(const char *kind, size_t line, size_t rows, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(line * rows, 0);
    for (size_t y = 0; y < rows; ++y) {
        // Starts after the filter byte, which stays 0 from the constructor.
        uint8_t *row = &b[y * line + 1];
        const std::string k = kind;
        // Mixed: a kind for every 50 rows.
        const std::string here = k != "mixed" ? k : (y / 50) % 3 == 0 ? "text" : (y / 50) % 3 == 1 ? "noise" : "photo";
        // Text copies the byte above it except for about one in 23, so the Up filter turns most of
        // it into zeros. Its first row is random throughout, and the test for y == 0 comes first
        // because no row lies above to copy from.
        for (size_t i = 0; i + 1 < line; ++i) {
            if (here == "noise") row[i] = static_cast<uint8_t>(random());
            else if (here == "photo") row[i] = static_cast<uint8_t>((i * 7 + (random() % 5)) ^ (y * 3));
            else if (here == "text") row[i] = y == 0 || random() % 23 == 0 ? static_cast<uint8_t>(random()) : row[i - line];
            else row[i] = 0;
        }
    }
    return b;
}

// What the rows were before their filters: none (0) or Up (2) on each row.
Bytes unfiltered(const Bytes &rows, size_t line, bool &ok) {
    Bytes out = rows;
    ok = rows.size() % line == 0;
    // Works from the top down in place, so the row above has already been restored when it is
    // added.
    for (size_t at = 0; ok && at < out.size(); at += line) {
        ok = out[at] == 0 || out[at] == 2;
        // Sums wrap at 256, as PNG filters do: 10 stored under a 250 gives 4. Above the first row
        // everything counts as 0, so Up changes nothing there.
        if (out[at] == 2)
            for (size_t i = 1; i < line; ++i) out[at + i] = static_cast<uint8_t>(out[at + i] + (at == 0 ? 0 : out[at - line + i]));
        // Clears the filter byte so that the result can be compared directly with what pngRows
        // made.
        out[at] = 0;
    }
    return out;
}

// Bands of rows with the choice made from their bytes or between filters:
// the stream holds the rows (each unfiltered or through Up), the same on any
// number of threads; noise is stored, text gets smaller than its plain form
// at the same level, and level 9 is no larger than the content's choice.
TEST(DeflateBands, RowsChosenByContentComeBackTheSameOnAnyNumberOfThreads) {
    struct Case {
        const char *kind;
        size_t line, rowsPerBand, bands;
        cli::BandChoice choice;
        int level;
    };
    // A line counts its filter byte: 621 is 620 bytes of pixels and 1 more. At 211 lines that is
    // 131031 bytes, just under 128 KiB.
    const Case cases[] = {
        {"text", 621, 211, 5, cli::BandChoice::content, 4},
        {"noise", 621, 211, 3, cli::BandChoice::content, 4},
        {"photo", 1001, 130, 3, cli::BandChoice::content, 6},
        {"blank", 310, 400, 2, cli::BandChoice::content, 4},
        {"mixed", 311, 420, 6, cli::BandChoice::content, 4},
        {"mixed", 2, 3000, 4, cli::BandChoice::content, 4}, // one-byte rows
        {"text", 40, 10, 3, cli::BandChoice::content, 4},   // bands below a trial's size
        {"mixed", 621, 211, 4, cli::BandChoice::filters, 9},
        {"text", 97, 33, 3, cli::BandChoice::filters, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ", line " + std::to_string(c.line) + ", choice " +
                     std::to_string(static_cast<int>(c.choice)));
        // Made as one picture and cut afterwards, so the first row of a band still resembles the
        // last row of the band before it.
        const Bytes all = pngRows(c.kind, c.line, c.rowsPerBand * c.bands, static_cast<uint32_t>(c.line));
        std::vector<Bytes> bands;
        for (size_t i = 0; i < c.bands; ++i)
            bands.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i * c.rowsPerBand * c.line),
                               all.begin() + static_cast<std::ptrdiff_t>((i + 1) * c.rowsPerBand * c.line));
        Bytes first;
        for (unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // The line length goes along because the filter bytes can only be found in a band when
            // the length of its rows is known.
            cli::BandDeflate settings{c.level, Z_DEFAULT_STRATEGY, threads, c.choice, c.line};
            const Streamed s = deflateBands(bands, settings);
            ASSERT_EQ(s.result, cli::DeflateResult::ok);
            bool ok = false;
            const Bytes rows = inflateAll(s.stream, ok);
            EXPECT_TRUE(ok) << "not one whole zlib stream with its Adler-32";
            bool filtersOk = false;
            EXPECT_EQ(unfiltered(rows, c.line, filtersOk), all);
            EXPECT_TRUE(filtersOk) << "a filter byte other than 0 or 2";
            if (threads == 1) first = s.stream;
            else EXPECT_EQ(s.stream, first);
        }
        // No choice and no line length are given, so this is the size to beat for the same rows at
        // the same level.
        cli::BandDeflate plain{c.level, Z_DEFAULT_STRATEGY, 1};
        const size_t plainSize = deflateBands(bands, plain).stream.size();
        const std::string kind = c.kind;
        if (kind == "noise") {
            // Stored blocks add their own headers to the data, so the stream can't be smaller than
            // the rows. A smaller one would mean that noise had been coded after all.
            EXPECT_GE(first.size(), all.size()) << "noise is stored";
        }
        // The line length rules out the case of 400-byte bands, where nothing is promised about
        // the gain.
        if (kind == "text" && c.line > 100 && c.choice == cli::BandChoice::content) {
            EXPECT_LT(first.size(), plainSize);
        }
        if (c.choice == cli::BandChoice::filters) {
            EXPECT_LE(first.size(), plainSize);
        }
        // Level 9 between the filters tries all the content choice may take
        // at the tool's default level: it is never larger.
        if (c.choice == cli::BandChoice::content) {
            const cli::BandDeflate byContent{6, Z_DEFAULT_STRATEGY, 1, cli::BandChoice::content, c.line};
            const cli::BandDeflate nine{9, Z_DEFAULT_STRATEGY, 1, cli::BandChoice::filters, c.line};
            EXPECT_LE(deflateBands(bands, nine).stream.size(), deflateBands(bands, byContent).stream.size());
        }
    }
}

// A band of rows that is not whole rows is the source's fault.
TEST(DeflateBands, RowsThatAreNotWholeLinesFail) {
    // The first band is one byte short of a 621-byte line. The second has no rows at all, which is
    // refused in the same way, although an empty band is fine when no rows are declared.
    for (const Bytes &band : {Bytes(620, 0), Bytes{}}) {
        cli::BandDeflate settings{4, Z_DEFAULT_STRATEGY, 1, cli::BandChoice::content, 621};
        EXPECT_EQ(deflateBands({band}, settings).result, cli::DeflateResult::source) << band.size();
    }
}

TEST(DeflateBands, TheHeaderIsZlibsOwn) {
    for (int level = -1; level <= 9; ++level)
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            // Compresses one byte with zlib itself for each level and strategy, to get the header
            // bytes it would write.
            z_stream s{};
            ASSERT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
            uint8_t in = 0, out[64];
            s.next_in = &in;
            s.avail_in = 1;
            s.next_out = out;
            // 64 bytes are plenty for the stream of a single byte, so one call with Z_FINISH
            // reaches the end.
            s.avail_out = sizeof out;
            ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
            deflateEnd(&s);
            // The header is compared as one big-endian number: the bytes 0x78 and 0x9C make
            // 0x789C.
            EXPECT_EQ(cli::zlibHeader(level, strategy), out[0] << 8 | out[1])
                << "level " << level << ", strategy " << strategy;
        }
}

TEST(DeflateBands, AFailingSourceOrSinkStopsIt) {
    const std::vector<Bytes> bands(20, runs(50000, 20));
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // The first band, one in the middle and the last of the 20, so that a failure is met at
        // the start, with work under way and with nothing left to hand out.
        for (size_t at : {size_t{0}, size_t{3}, size_t{19}}) {
            SCOPED_TRACE("at band " + std::to_string(at));
            const Streamed source = deflateBands(bands, {Z_DEFAULT_COMPRESSION, Z_RLE, threads}, at);
            EXPECT_EQ(source.result, cli::DeflateResult::source);
            // Only an upper bound: when the source fails, bands before the failed one may not have
            // been emitted yet. A sink that fails has taken all the earlier ones, so its count
            // below is exact.
            EXPECT_LE(source.pieces, at) << "a band after the failed one was emitted";
            const Streamed sink = deflateBands(bands, {Z_DEFAULT_COMPRESSION, Z_RLE, threads}, SIZE_MAX, at);
            EXPECT_EQ(sink.result, cli::DeflateResult::sink);
            EXPECT_EQ(sink.pieces, at);
        }
    }
}

// A palette picture of height rows, with something in every row.
image::Bitmap picture(int32_t width, int32_t height, int32_t bits) {
    image::Bitmap b;
    EXPECT_TRUE(b.allocate(width, height, bits));
    std::mt19937 random(static_cast<uint32_t>(width * 31 + height * 7 + bits));
    // Rounded up to whole bytes: 1001 pixels of 4 bits are 4004 bits, which take 501 bytes.
    const size_t bytes = (static_cast<size_t>(width) * bits + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *row = b.row(y);
        // The loop below writes only scattered bytes, so the gaps between them have to be cleared
        // first.
        std::memset(row, 0, bytes);
        for (size_t x = random() % 5; x < bytes; x += 1 + random() % 40) row[x] = static_cast<uint8_t>(random());
        // The padding bits of the last byte stay 0, as a reader leaves them.
        const size_t used = static_cast<size_t>(width) * bits % 8;
        // Keeps the high bits, which hold the pixels. For 1001 pixels of 4 bits, 4 bits of the
        // last byte are used and the mask is 0xF0; for a single pixel of 1 bit it is 0x80.
        if (used != 0) row[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - used));
    }
    // A full palette, so every index the random bytes can form has an entry.
    std::vector<PaletteEntry> palette(size_t{1} << bits);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = PaletteEntry{.blue = static_cast<uint8_t>(i), .green = static_cast<uint8_t>(255 - i),
                                  .red = static_cast<uint8_t>(i * 3), .reserved = 0};
    b.setPalette(palette);
    return b;
}

// Writes the picture to a file and returns its bytes. The file is named after the thread count
// only and is overwritten for every level, so the bytes must be taken before the next call.
Bytes written(const image::Bitmap &b, const testing_support::ScratchDir &dir, unsigned threads, int level = -1,
              bool keepPalette = false) {
    const auto path = dir.path("out-" + std::to_string(threads) + ".png");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    cli::HeldRows rows(b);
    const cli::Status s = cli::writePng(f, rows, path.string(), level, threads, keepPalette);
    EXPECT_TRUE(s.ok()) << s.message;
    // Closed before the file is read back, as bytes may still sit in the stdio buffer.
    std::fclose(f);
    return testing_support::readFile(path);
}

// The data of the first chunk of that name; empty when there is none.
Bytes chunkData(const Bytes &png, const char *name) {
    // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte name, the data and a
    // 4-byte CRC, so 12 bytes is the least one can take.
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
        // Stops at a chunk that claims more data than the file has, so the copy below stays inside
        // the buffer.
        if (at + 12 + length > png.size()) break;
        if (std::memcmp(&png[at + 4], name, 4) == 0)
            return Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        // The length counts the data alone. For the header chunk with its 13 bytes, the step is
        // 25, from 8 to 33.
        at += 12 + length;
    }
    return {};
}

// Walks the file chunk by chunk, instead of searching for the name, since compressed data could
// contain the same four letters by chance.
size_t idatChunks(const Bytes &png) {
    size_t n = 0;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) ++n;
        at += 12 + length;
    }
    return n;
}

// The PNG's pixels as libpng reads them, 3 bytes a pixel.
Bytes pngRgb(const Bytes &file, int32_t width, int32_t height) {
    png_image image{};
    // libpng checks this field before it reads anything and refuses an image without it.
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0) << image.message;
    EXPECT_EQ(image.width, static_cast<uint32_t>(width));
    EXPECT_EQ(image.height, static_cast<uint32_t>(height));
    // Set after the header is read, because that call fills in the file's own format. The change
    // makes libpng turn grey and palette pixels into 3 bytes each.
    image.format = PNG_FORMAT_RGB;
    Bytes out(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without gaps, the same layout as expectedRgb builds.
    EXPECT_NE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr), 0) << image.message;
    png_image_free(&image);
    return out;
}

// Builds the reference from the bitmap itself, row after row without padding, so that it can be
// compared with pngRgb in one step.
Bytes expectedRgb(const image::Bitmap &b) {
    Bytes out(static_cast<size_t>(b.width()) * 3 * static_cast<size_t>(b.height()));
    for (int32_t y = 0; y < b.height(); ++y) image::rowToRgb(b, y, &out[static_cast<size_t>(y) * b.width() * 3]);
    return out;
}

TEST(PngBands, PalettePicturesOfManyBandsReadBackTheSameForAnyNumberOfThreads) {
    struct Case {
        int32_t width, height, bits;
        size_t bands; // 128 KiB of rows, each with its filter byte
    };
    // The number of bands is the height divided by the rows that fit a band, rounded up: 700 rows
    // at 211 a band make 4, and 140000 at 65536 make 3.
    const Case cases[] = {
        {4960, 700, 1, 4},  // 621 bytes a row: 211 rows a band
        {8000, 300, 1, 3},  // 1001: 130
        {1, 140000, 1, 3},  // 2: 65536
        {1001, 900, 4, 4},  // 502: 261
        {700, 800, 8, 5},   // 701: 186
        {300, 50, 8, 1},
    };
    testing_support::ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.bits) +
                     " bits");
        const image::Bitmap b = picture(c.width, c.height, c.bits);
        const Bytes one = written(b, dir, 1);
        // Each band ends up in an IDAT chunk of its own, so counting chunks shows where the
        // picture was divided.
        EXPECT_EQ(idatChunks(one), c.bands);
        EXPECT_EQ(pngRgb(one, c.width, c.height), expectedRgb(b));
        for (unsigned threads : {2u, 8u}) EXPECT_EQ(written(b, dir, threads), one) << threads << " threads";
    }
}

// Colour type 0 is grey in PNG, so an unread header is marked with -1, which is no colour type.
struct Ihdr {
    int depth = 0, colourType = -1;
};
Ihdr ihdrOf(const Bytes &png) {
    // The signature is 8 bytes and the header chunk 25. Width and height come first in its data,
    // at 16 and 20, which puts the depth at 24 and the colour type at 25.
    if (png.size() < 33) return {};
    return {png[24], png[25]};
}

// A picture for the forms: the first `used` entries of the palette in its
// pixels; at 24 bits, those colours (made up ones without a palette).
image::Bitmap formPicture(int32_t width, int32_t height, int32_t bits, const std::vector<PaletteEntry> &palette,
                            uint32_t used, uint32_t seed) {
    image::Bitmap b;
    EXPECT_TRUE(b.allocate(width, height, bits));
    std::mt19937 random(seed);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *row = b.row(y);
        const size_t bytes = (static_cast<size_t>(width) * bits + 7) / 8;
        std::memset(row, 0, bytes);
        for (int32_t x = 0; x < width; ++x) {
            // About a third of the blocks, 7 wide and 5 high, get random indexes; the rest of a
            // row repeats y % used. At x 14, y 5 the sum is 2 + 1 = 3, so that pixel is random.
            // The index stays below used, which may be more than the palette has.
            const uint32_t v = (x / 7 + y / 5) % 3 == 0 ? static_cast<uint32_t>(random() % used) : static_cast<uint32_t>(y % used);
            if (bits == 24) {
                // Colour v, but a many-coloured picture's last row goes past
                // 256 colours at its end; with a palette, its colours.
                const uint32_t c = y + 1 == height && used > 256 ? static_cast<uint32_t>(x) * 40503u : v * 2654435761u;
                if (palette.empty()) {
                    row[3 * x] = static_cast<uint8_t>(c), row[3 * x + 1] = static_cast<uint8_t>(c >> 8);
                    row[3 * x + 2] = static_cast<uint8_t>(c >> 16);
                } else {
                    // Pixels of 24 bits are stored blue first. The index is not checked here, so
                    // used must not exceed the palette at this depth.
                    row[3 * x] = palette[v].blue, row[3 * x + 1] = palette[v].green, row[3 * x + 2] = palette[v].red;
                }
            } else if (bits == 8) {
                row[x] = static_cast<uint8_t>(v);
            } else if (bits == 4) {
                // The even pixel takes the high half of the byte. The bits are ORed in, which
                // works only because the row was cleared.
                row[x / 2] |= static_cast<uint8_t>(v << (x % 2 ? 0 : 4));
            } else {
                // The leftmost pixel is the highest bit: x 10 goes into byte 1, shifted left by 5.
                row[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
            }
        }
    }
    if (bits != 24) b.setPalette(palette);
    return b;
}

std::vector<PaletteEntry> greys(size_t n, bool reversed = false) {
    std::vector<PaletteEntry> p(n);
    for (size_t i = 0; i < n; ++i) {
        // Spreads n levels evenly from 0 to 255: 4 give 0, 85, 170 and 255, which are exactly the
        // levels of 2-bit grey, and 16 give steps of 17. One level is handled apart, as n - 1
        // would be a division by zero.
        const auto g = static_cast<uint8_t>(n == 1 ? 0 : (reversed ? n - 1 - i : i) * 255 / (n - 1));
        p[i] = PaletteEntry{g, g, g, 0};
    }
    return p;
}

// 37 is odd, so up to 256 entries all differ in their first byte. The first entry is clearly not
// grey, so a picture that uses it can't be written as greyscale.
std::vector<PaletteEntry> colours(size_t n) {
    std::vector<PaletteEntry> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = PaletteEntry{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(200 - i), static_cast<uint8_t>(i * 11 + 5), 0};
    return p;
}

// Pictures of every kind, small and in many bands, at the default and at
// levels asked for: the form is the smallest that keeps the pixels (a
// palette of the colours used at the fewest bits, grey where its levels fit
// no more bits, RGB past 256 colours), the pixels read back through libpng,
// the file the same on 1, 2 and 8 threads, and level 9 no larger than the
// default. With keepPalette a palette picture keeps its depth and its whole
// palette in its order, its indexes as they are.
TEST(PngBands, EveryKindReadsBackTheSameForAnyNumberOfThreads) {
    struct Case {
        const char *what;
        int32_t width, height, bits;
        std::vector<PaletteEntry> palette;
        // How many indexes the pixels draw on. It can differ from the number of colours in the
        // result, when entries repeat or an index lies past the palette.
        uint32_t used;
        int depth, colourType; // the form chosen
    };
    // Both indexes show the same white, a level that 1-bit grey has, so no palette is needed.
    std::vector<PaletteEntry> twoWhites{PaletteEntry{255, 255, 255, 0}, PaletteEntry{255, 255, 255, 0}};
    std::vector<PaletteEntry> repeated = colours(16);
    // Three indexes now show two colours, so the expected depth is 1 bit and not 2.
    repeated[2] = repeated[0];
    std::vector<PaletteEntry> offGreys = greys(4);
    offGreys[1] = PaletteEntry{128, 128, 128, 0}; // not a level of 2-bit grey
    constexpr int kGrey = PNG_COLOR_TYPE_GRAY, kPalette = PNG_COLOR_TYPE_PALETTE, kRgb = PNG_COLOR_TYPE_RGB;
    // The depth follows from the colours that are seen. The short palette has 5 entries but 9
    // indexes; those past the end show black, which makes 6 colours, too many for 2 bits, so 4.
    // Two of 16 greys are 0 and 17, and since 1-bit grey has only 0 and 255, they need a palette.
    const Case cases[] = {
        {"GEM's white and black", 4960, 700, 1, greys(2, true), 2, 1, kGrey},
        {"black and white", 333, 50, 1, greys(2), 2, 1, kGrey},
        {"one colour twice", 100, 10, 1, twoWhites, 2, 1, kGrey},
        {"two colours", 1001, 300, 1, colours(2), 2, 1, kPalette},
        {"3 of 16 colours", 1001, 900, 4, colours(16), 3, 2, kPalette},
        {"2 of 16 colours, at 4 planes", 77, 30, 4, colours(16), 2, 1, kPalette},
        {"2 of 16 greys, not black and white", 77, 30, 4, greys(16), 2, 1, kPalette},
        {"16 of 16 colours", 999, 400, 4, colours(16), 16, 4, kPalette},
        {"16 greys of 4-bit levels", 999, 400, 4, greys(16), 16, 4, kGrey},
        {"4 greys of 2-bit levels", 300, 40, 4, greys(4), 4, 2, kGrey},
        {"4 greys, one off the 2-bit levels", 300, 40, 4, offGreys, 4, 2, kPalette},
        {"3 of 16 with a colour twice", 200, 20, 4, repeated, 3, 1, kPalette},
        {"a short palette", 300, 50, 4, colours(5), 9, 4, kPalette},
        {"2 of 256 colours, at 8 planes", 300, 40, 8, colours(256), 2, 1, kPalette},
        {"black and white at 8 planes", 300, 40, 8, greys(2), 2, 1, kGrey},
        {"12 of 256 colours", 700, 800, 8, colours(256), 12, 4, kPalette},
        {"200 of 256 colours", 700, 800, 8, colours(256), 200, 8, kPalette},
        {"200 greys", 700, 300, 8, greys(256), 200, 8, kGrey},
        {"true colour of 5", 500, 400, 24, {}, 5, 4, kPalette},
        {"true colour of 256", 600, 100, 24, {}, 256, 8, kPalette},
        {"true colour of 200 greys", 600, 100, 24, greys(256), 200, 8, kGrey},
        {"true colour of black and white", 300, 40, 24, greys(2), 2, 1, kGrey},
        {"true colour past 256 on the last row", 600, 100, 24, {}, 300, 8, kRgb},
    };
    testing_support::ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const image::Bitmap b = formPicture(c.width, c.height, c.bits, c.palette, c.used, static_cast<uint32_t>(c.width));
        const Bytes expected = expectedRgb(b);
        Bytes byDefault;
        // The default level runs before level 9, whose size is compared with it.
        for (int level : {-1, 0, 9}) {
            SCOPED_TRACE("level " + std::to_string(level));
            const Bytes one = written(b, dir, 1, level);
            EXPECT_EQ(ihdrOf(one).depth, c.depth);
            EXPECT_EQ(ihdrOf(one).colourType, c.colourType);
            const Bytes plte = chunkData(one, "PLTE");
            if (c.colourType == kPalette) {
                // Each colour used once, no more entries than the depth holds.
                std::vector<uint32_t> seen;
                for (size_t i = 0; i + 2 < plte.size(); i += 3) {
                    const uint32_t rgb = uint32_t{plte[i]} << 16 | uint32_t{plte[i + 1]} << 8 | plte[i + 2];
                    EXPECT_EQ(std::find(seen.begin(), seen.end(), rgb), seen.end()) << "entry " << i / 3 << " repeats";
                    seen.push_back(rgb);
                }
                EXPECT_LE(seen.size(), size_t{1} << c.depth);
            } else {
                // Grey and RGB files must carry no palette, which would only add bytes.
                EXPECT_TRUE(plte.empty());
            }
            EXPECT_EQ(pngRgb(one, c.width, c.height), expected);
            for (unsigned threads : {2u, 8u}) EXPECT_EQ(written(b, dir, threads, level), one) << threads << " threads";
            if (level == -1) byDefault = one;
            if (level == 9) {
                EXPECT_LE(one.size(), byDefault.size()) << "level 9 is larger than the default";
            }
        }
        // The picture's own palette, whole and in its order, at its depth.
        if (c.bits == 24) continue;
        const Bytes kept = written(b, dir, 1, -1, true);
        EXPECT_EQ(ihdrOf(kept).depth, c.bits);
        EXPECT_EQ(ihdrOf(kept).colourType, kPalette);
        Bytes palette;
        // The chunk holds red, green, blue, while the entries keep blue first, so the fields are
        // picked by name.
        for (const PaletteEntry &e : c.palette) palette.insert(palette.end(), {e.red, e.green, e.blue});
        // With 5 entries and 9 indexes in use, the chunk grows from 15 to 27 bytes, since an index
        // without an entry would make the PNG invalid.
        if (c.used > c.palette.size()) palette.resize(3 * c.used, 0); // black for the indexes past it
        EXPECT_EQ(chunkData(kept, "PLTE"), palette);
        EXPECT_EQ(pngRgb(kept, c.width, c.height), expected);
        for (unsigned threads : {2u, 8u}) EXPECT_EQ(written(b, dir, threads, -1, true), kept) << threads << " threads";
    }
}

// Rows that end before the picture does.
class ShortRows : public cli::RowSource {
public:
    // Announces the full height although only the given number of rows will come, so the writer
    // can't know in advance that the picture ends early. The bitmap is held by reference and must
    // outlive this object.
    ShortRows(const image::Bitmap &b, int32_t rows) : bitmap_(b), rows_(rows) {
        layout_ = &bitmap_;
        width_ = b.width();
        height_ = b.height();
    }

private:
    bool readRow(const image::Bitmap *&bitmap, int32_t &index) override {
        // Compares with the base class's count of rows read, which this override doesn't advance
        // itself. With 0 rows the very first call fails.
        if (rowsRead_ == rows_)
            return fail(cli::Status::failure(cli::Error::truncated, "in.img", "file ends after row " +
                                                                                      std::to_string(rows_)));
        bitmap = &bitmap_;
        index = rowsRead_;
        return true;
    }
    const image::Bitmap &bitmap_;
    int32_t rows_;
};

// One bit streams; true colour is read ahead, to its end for few colours
// and to its 257th colour for many (within its first rows here).
TEST(PngBands, ASourceThatEndsEarlyFailsWithItsOwnReason) {
    const image::Bitmap oneBit = picture(4960, 1000, 1);
    // With only 5 colours the writer must see every row before it can settle on a palette, so the
    // source fails during that first pass.
    const image::Bitmap few = formPicture(300, 1000, 24, {}, 5, 1);
    // Passing 256 colours settles the form as RGB early, so a late failure comes after writing has
    // begun.
    const image::Bitmap many = formPicture(300, 1000, 24, {}, 300, 1);
    testing_support::ScratchDir dir;
    for (const image::Bitmap *b : {&oneBit, &few, &many}) {
        SCOPED_TRACE(std::to_string(b->bitsPerPixel()) + " bits, " + std::to_string(b->width()) + " wide");
        for (unsigned threads : {1u, 4u})
            for (int32_t rows : {0, 210, 211, 999}) {
                std::FILE *f = std::fopen(dir.path("short.png").c_str(), "wb");
                ASSERT_NE(f, nullptr);
                ShortRows source(*b, rows);
                const cli::Status s = cli::writePng(f, source, "short.png", -1, threads);
                std::fclose(f);
                EXPECT_FALSE(s.ok());
                // The code and the message must be those the source set. A general write or
                // compression error would hide why the file is incomplete.
                EXPECT_EQ(s.code, cli::Error::truncated) << rows << " rows, " << threads << " threads";
                EXPECT_NE(s.message.find("after row " + std::to_string(rows)), std::string::npos) << s.message;
            }
    }
}

TEST(PngBands, AFullDiskIsAWriteError) {
    // This Linux device opens normally but fails every write as if the disk had no space left.
    std::FILE *f = std::fopen("/dev/full", "wb");
    if (f == nullptr) GTEST_SKIP() << "no /dev/full";
    const image::Bitmap b = picture(4960, 1000, 1);
    cli::HeldRows rows(b);
    // The error has to come out of this call, even for bytes that stdio would still be holding,
    // because the result of closing the file is not looked at here.
    const cli::Status s = cli::writePng(f, rows, "full.png", -1, 4);
    std::fclose(f);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code, cli::Error::write) << s.message;
}

} // namespace
