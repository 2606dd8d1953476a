// The streaming encoder at 2, 4, 8 and 24 planes against the same file put
// together from the plain forms: rows to planes pixel by pixel, every
// segment planned byte by byte, the pattern length chosen on the first 64
// rows, equal rows held behind line repeats where those are shorter. The
// pictures mix row kinds, repeated rows and widths of 1 to 65,535 pixels;
// the encoder is given them whole (gemimg_encode_image) and in bands of any
// size on 1 to 4 threads, with and without line repeats.
#include <algorithm>

#include "differential/checks.h"
#include "fixtures/picture_rows.h"
#include "gemimg/codec.h"
#include "img/format.h"
#include "img/writer/image_writer.h"

namespace differential {
namespace {

using Bytes = std::vector<uint8_t>;

// The callback both C entry points write through: it appends each piece to the Bytes that user
// points at, so the order of calls is the order of the file.
int collect(void *user, const void *data, size_t length) {
    auto &b = *static_cast<Bytes *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    b.insert(b.end(), p, p + length);
    return 0;
}

// The same gathering for a ByteSink, whose callback has another signature and answers true rather
// than 0.
bool append(void *context, const uint8_t *data, int32_t count) {
    auto &b = *static_cast<Bytes *>(context);
    b.insert(b.end(), data, data + count);
    return true;
}

// A line's plan: choice holds lineBytes() entries, a slice of layout.bytes for each segment, and
// size is the sum of the record bytes of all segments.
struct PlainPlan {
    std::vector<uint32_t> cost;
    Bytes choice;
    size_t size = 0;
};

// Plans each segment of the line on its own. The cost array, one entry longer than a segment, is
// scratch that the segments reuse one after another; only choice and the summed size are of use to
// the caller.
PlainPlan planPlainly(const uint8_t *line, const gemimg::LineLayout &layout, uint32_t p) {
    PlainPlan plan;
    plan.cost.resize(layout.bytes + 1);
    plan.choice.resize(layout.lineBytes());
    for (uint32_t s = 0; s < layout.count; ++s)
        plan.size += gemimg::planSegmentByteByByte(line + s * layout.bytes, layout.bytes, p, plan.cost.data(),
                                                   plan.choice.data() + s * layout.bytes);
    return plan;
}

// The file from the plain forms.
Bytes plainFile(const gemimg_image &im, bool repeats) {
    gemimg::ImageFormat f;
    f.width = im.width;
    f.height = im.height;
    f.planes = im.bits_per_pixel;
    f.ximg = true;
    f.palette.size = im.palette_size;
    for (uint32_t i = 0; i < im.palette_size; ++i) f.palette.entries[i] = {im.palette[i][0], im.palette[i][1], im.palette[i][2]};
    // One resolution serves both directions, which holds because the check sets x_dpi and y_dpi to
    // the same value.
    f.pixelWidth = f.pixelHeight = static_cast<uint32_t>(gemimg::dpiToMicrons(static_cast<int32_t>(im.x_dpi)));
    const gemimg::LineLayout layout = gemimg::lineLayoutFor(f);
    // All rows are converted up front, since the pattern length has to be known before the header
    // is written and the repeat search looks ahead.
    std::vector<Bytes> lines(im.height, Bytes(layout.lineBytes()));
    for (uint32_t y = 0; y < im.height; ++y)
        gemimg::rowToLinePixelByPixel(static_cast<const uint8_t *>(im.rows) + y * im.stride, f, lines[y].data());
    f.patternLength = gemimg::kTrueColourPatternLength;
    if (f.planes != gemimg::kTrueColourPlanes) {
        // Each row counts in full here, even one equal to the row above that a line repeat will
        // later cover. A tie keeps pattern length 1; 2 must be strictly smaller.
        size_t one = 0, two = 0;
        for (uint32_t y = 0; y < std::min(im.height, 64u); ++y) {
            one += planPlainly(lines[y].data(), layout, 1).size;
            two += planPlainly(lines[y].data(), layout, 2).size;
        }
        f.patternLength = two < one ? 2 : 1;
    }
    // out starts at the header's size and the sink's callback appends to its end, so the records
    // follow the header.
    Bytes out(gemimg::headerBytesFor(f));
    gemimg::writeHeader(f, out.data());
    Bytes buffer(4096);
    gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), static_cast<int32_t>(buffer.size()), append, &out);
    for (uint32_t y = 0; y < im.height;) {
        // Counts the equal rows from y on, this one included. A run longer than kLineRepeatLimit
        // is split into groups, each with its own repeat record, as the count has a single byte in
        // it.
        uint32_t times = 1;
        while (y + times < im.height && times < gemimg::kLineRepeatLimit && lines[y + times] == lines[y]) ++times;
        const PlainPlan plan = planPlainly(lines[y].data(), layout, f.patternLength);
        uint32_t written = times;
        // Strictly shorter, or the rows are written out. Taking the record as the four bytes of
        // rec, two equal rows of 4 bytes each stay as they are (4 + 4 against 8), while two of 5
        // become a repeat (4 + 5 against 10).
        if (repeats && times >= 2 && gemimg::kLineRepeatBytes + plan.size < times * plan.size) {
            const uint8_t rec[] = {0x00, 0x00, 0xFF, static_cast<uint8_t>(times)};
            gemimg::putBytes(sink, rec, sizeof rec);
            written = 1;
        }
        // Without a repeat record the same plan is written once for each of the equal rows.
        for (uint32_t i = 0; i < written; ++i)
            for (uint32_t s = 0; s < layout.count; ++s)
                gemimg::putSegment(lines[y].data() + s * layout.bytes, layout.bytes, f.patternLength,
                                   plan.choice.data() + s * layout.bytes, sink);
        y += times;
    }
    // Hands over what is still in the buffer; without it the end of the file would be missing from
    // out.
    gemimg::flushSink(sink);
    return out;
}

} // namespace

// Makes one picture from the seed, builds the expected file once, and holds both ways of encoding
// against it. All choices come from one generator in sequence, so adding, removing or moving a
// draw changes the case that a given seed stands for.
std::string checkColourEncoder(uint64_t seed) {
    std::mt19937 rng = caseRandom(seed);
    static constexpr uint32_t kBits[] = {2, 4, 8, 24};
    gemimg_image im{};
    im.bits_per_pixel = kBits[rng() % std::size(kBits)];
    im.width = pickWidth(rng);
    const size_t rowBytes = gemimg::packedRowBytes(im.bits_per_pixel, im.width);
    // Around the 64 rows the pattern length is chosen on, within 400 KB.
    im.height = std::max<uint32_t>(1, std::min<uint32_t>(1 + static_cast<uint32_t>(rng() % 140),
                                                         static_cast<uint32_t>(400000 / rowBytes)));
    // Up to two bytes of padding after each row, left at zero, so that rows have to be found by
    // stride and not by rowBytes.
    im.stride = rowBytes + rng() % 3;
    im.x_dpi = im.y_dpi = 300;
    if (im.bits_per_pixel <= 8) {
        // From no entries to a full palette, 0 to 4 at 2 bits, so pixels may hold values beyond
        // the palette's end.
        im.palette_size = static_cast<uint32_t>(rng() % ((1u << im.bits_per_pixel) + 1));
        for (uint32_t i = 0; i < im.palette_size; ++i)
            for (auto &c : im.palette[i]) c = static_cast<uint8_t>(rng());
    }
    Bytes rows(im.stride * im.height);
    for (uint32_t y = 0; y < im.height; ++y) {
        uint8_t *row = rows.data() + y * im.stride;
        // Copying the row directly above lets runs grow: two such draws in succession give three
        // equal rows.
        if (y > 0 && rng() % 3 == 0) {
            std::copy_n(row - im.stride, rowBytes, row); // a row again: line repeats
            continue;
        }
        const auto kind = static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds);
        const Bytes bytes = gemimg_fixtures::pictureRow(kind, rng, rowBytes);
        std::copy(bytes.begin(), bytes.end(), row);
    }
    im.rows = rows.data();
    const bool repeats = rng() % 4 != 0;
    gemimg_encode_options options{};
    if (!repeats) options.flags = GEMIMG_ENCODE_NO_LINE_REPEATS;
    const std::string what = std::to_string(im.bits_per_pixel) + " bits, " + std::to_string(im.width) + " x " +
                             std::to_string(im.height) + (repeats ? "" : ", no line repeats") + ": ";

    const Bytes want = plainFile(im, repeats);
    Bytes whole;
    if (gemimg_encode_image(&im, &options, collect, &whole) != GEMIMG_OK) return what + "gemimg_encode_image failed";
    if (whole != want) {
        // Where one file is the beginning of the other, this is the shorter one's length.
        const auto at = std::mismatch(whole.begin(), whole.end(), want.begin(), want.end()).first - whole.begin();
        return what + "the file differs from the plain forms' from byte " + std::to_string(at) + " (" +
               std::to_string(whole.size()) + " bytes, " + std::to_string(want.size()) + " expected)";
    }
    // In bands of any size, on 1 to 4 threads.
    Bytes banded;
    gemimg_encoder *e = nullptr;
    if (gemimg_encoder_new(&im, &options, collect, &banded, &e) != GEMIMG_OK) return what + "gemimg_encoder_new failed";
    gemimg_threads *threads = nullptr;
    const auto count = static_cast<uint32_t>(1 + rng() % 4);
    // A count of 1 makes no thread pool, and the encoder is handed the null pointer.
    if (count > 1 && gemimg_threads_new(count, &threads) != GEMIMG_OK) return what + "gemimg_threads_new failed";
    int r = gemimg_encoder_set_threads(e, threads);
    // Bands of 1 to 80 rows, the last cut to what remains. Their borders fall inside the 64 rows
    // that decide the pattern length and inside runs of equal rows, yet neither may change the
    // file.
    for (uint32_t y = 0; y < im.height && r == GEMIMG_OK;) {
        const uint32_t band = std::min(im.height - y, 1 + static_cast<uint32_t>(rng() % 80));
        r = gemimg_encoder_write_rows(e, rows.data() + y * im.stride, im.stride, band);
        y += band;
    }
    if (r == GEMIMG_OK) r = gemimg_encoder_finish(e);
    // The encoder goes before the threads it was given, and both are released before a failure is
    // reported.
    gemimg_encoder_free(e);
    gemimg_threads_free(threads);
    const std::string on = " (" + std::to_string(count) + " threads)";
    if (r != GEMIMG_OK) return what + "the streaming encoder failed" + on;
    if (banded != want) return what + "the streaming encoder, in bands, gives another file" + on;
    return {};
}

} // namespace differential
