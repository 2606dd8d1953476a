// The streaming encoder and gemimg_encode_image over it: the core's image
// writer behind the C API. Memory comes from malloc and goes back to free;
// nothing here throws.

#include <cstdlib>
#include <cstring>
#include <new>

#include "gemimg/codec.h"
#include "img/format.h"
#include "img/writer/byte_sink.h"
#include "img/writer/image_writer.h"

using namespace gemimg;

namespace {

constexpr int32_t kOutputBlock = 64 * 1024;
constexpr uint32_t kKnownFlags = GEMIMG_ENCODE_NO_LINE_REPEATS;
// Lines the pattern length is chosen on: the first ones of the image, held
// until they are all there.
constexpr uint32_t kSampleLines = 64;

struct Output {
    gemimg_write_fn *write;
    void *user;
};

bool flushToWriter(void *context, const uint8_t *data, int32_t count) {
    const auto &out = *static_cast<const Output *>(context);
    return count == 0 || out.write(out.user, data, static_cast<size_t>(count)) == 0;
}

int checkOptions(const gemimg_encode_options *options) {
    if (options == nullptr) return GEMIMG_OK;
    if ((options->flags & ~kKnownFlags) != 0) return GEMIMG_EARG;
    for (const uint32_t word : options->reserved)
        if (word != 0) return GEMIMG_EARG;
    return GEMIMG_OK;
}

int checkFrame(const gemimg_image &frame) {
    if (!isWritablePlaneCount(frame.bits_per_pixel)) return GEMIMG_EARG;
    const uint32_t entries = frame.bits_per_pixel <= 8 ? 1u << frame.bits_per_pixel : 0;
    if (frame.palette_size > entries) return GEMIMG_EARG;
    if (frame.width > kMaxDimension || frame.height > kMaxDimension) return GEMIMG_ELIMITS;
    return GEMIMG_OK;
}

uint32_t micronsFor(uint32_t dpi) {
    return static_cast<uint32_t>(dpiToMicrons(dpi > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dpi)));
}

ImageFormat formatOf(const gemimg_image &frame) {
    ImageFormat f;
    f.width = frame.width;
    f.height = frame.height;
    f.planes = frame.bits_per_pixel;
    f.ximg = !(frame.bits_per_pixel == 1 && frame.palette_size == 0);
    f.palette.size = frame.palette_size;
    for (uint32_t i = 0; i < frame.palette_size; ++i)
        f.palette.entries[i] = Rgb{frame.palette[i][0], frame.palette[i][1], frame.palette[i][2]};
    f.pixelWidth = micronsFor(frame.x_dpi);
    f.pixelHeight = micronsFor(frame.y_dpi);
    f.patternLength = frame.bits_per_pixel == kTrueColourPlanes ? kTrueColourPatternLength : 1;
    return f;
}

// Lines held before the header goes out: planes choose their pattern length
// on them; true colour has one and holds none. No lines at all for an
// image of no pixels.
uint32_t sampleLinesFor(const ImageFormat &f) {
    if (f.planes == kTrueColourPlanes || f.width == 0) return 0;
    return f.height < kSampleLines ? f.height : kSampleLines;
}

} // namespace

// An encoder goes through three stages: holding the sample lines (none
// written yet), writing lines as they come, and finished. A failed write or
// allocation stops it for good.
struct gemimg_encoder {
    ImageFormat format;
    bool repeats = true;
    Output out{};
    uint8_t *block = nullptr;
    ByteSink sink;
    void *work = nullptr;
    LineWriter writer;
    size_t rowBytes = 0;
    size_t lineBytes = 0;
    uint8_t *sample = nullptr; // sampleLines lines
    uint32_t sampleLines = 0;
    bool started = false; // the header is out; lines go to the writer
    bool finished = false;
    uint32_t rowsIn = 0;
    int failure = GEMIMG_OK;
};

namespace {

// The pattern length that gives the smaller records for the sample lines.
// Planes hold patterns of one byte and of two (a dither of 16 pixels).
uint32_t bestPatternLength(gemimg_encoder &e) {
    if (e.sampleLines == 0) return e.format.patternLength;
    LineWriter probe = makeLineWriter(e.format, false, e.work);
    uint64_t one = 0, two = 0;
    for (uint32_t i = 0; i < e.sampleLines; ++i) {
        const uint8_t *line = e.sample + i * e.lineBytes;
        one += planLine(line, probe.layout, 1, probe.plan);
        two += planLine(line, probe.layout, 2, probe.plan);
    }
    return two < one ? 2 : 1;
}

// Writes the header and then the held lines.
void start(gemimg_encoder &e) {
    e.format.patternLength = bestPatternLength(e);
    uint8_t header[kHeaderPrefixBytes];
    writeHeader(e.format, header);
    putBytes(e.sink, header, headerBytesFor(e.format));
    e.writer = makeLineWriter(e.format, e.repeats, e.work);
    for (uint32_t i = 0; i < e.sampleLines && !e.sink.failed; ++i) {
        std::memcpy(lineToFill(e.writer), e.sample + i * e.lineBytes, e.lineBytes);
        pushLine(e.writer, e.sink);
    }
    std::free(e.sample);
    e.sample = nullptr;
    e.started = true;
}

void takeRow(gemimg_encoder &e, const uint8_t *row) {
    if (!e.started) {
        rowToLine(row, e.format, e.sample + e.rowsIn * e.lineBytes);
        ++e.rowsIn;
        if (e.rowsIn == e.sampleLines) start(e);
        return;
    }
    rowToLine(row, e.format, lineToFill(e.writer));
    pushLine(e.writer, e.sink);
    ++e.rowsIn;
}

int fail(gemimg_encoder &e, int result) {
    e.failure = result;
    return result;
}

} // namespace

int gemimg_encoder_new(const gemimg_image *frame, const gemimg_encode_options *options, gemimg_write_fn *write,
                       void *user, gemimg_encoder **encoder) {
    if (encoder == nullptr) return GEMIMG_EARG;
    *encoder = nullptr;
    if (frame == nullptr || write == nullptr) return GEMIMG_EARG;
    if (const int r = checkOptions(options); r != GEMIMG_OK) return r;
    if (const int r = checkFrame(*frame); r != GEMIMG_OK) return r;

    auto *e = static_cast<gemimg_encoder *>(std::malloc(sizeof(gemimg_encoder)));
    if (e == nullptr) return GEMIMG_ENOMEM;
    new (e) gemimg_encoder;
    e->format = formatOf(*frame);
    e->repeats = options == nullptr || (options->flags & GEMIMG_ENCODE_NO_LINE_REPEATS) == 0;
    e->out = Output{write, user};
    e->rowBytes = packedRowBytes(e->format.planes, e->format.width);
    e->lineBytes = lineLayoutFor(e->format).lineBytes();
    e->sampleLines = sampleLinesFor(e->format);
    e->block = static_cast<uint8_t *>(std::malloc(kOutputBlock));
    e->work = std::malloc(lineWriterWorkBytes(e->format));
    if (e->sampleLines > 0) e->sample = static_cast<uint8_t *>(std::malloc(size_t{e->sampleLines} * e->lineBytes));
    if (e->block == nullptr || e->work == nullptr || (e->sampleLines > 0 && e->sample == nullptr)) {
        gemimg_encoder_free(e);
        return GEMIMG_ENOMEM;
    }
    e->sink = makeByteSink(e->block, kOutputBlock, flushToWriter, &e->out);
    *encoder = e;
    return GEMIMG_OK;
}

int gemimg_encoder_write_rows(gemimg_encoder *encoder, const void *rows, size_t stride, uint32_t count) {
    if (encoder == nullptr) return GEMIMG_EARG;
    gemimg_encoder &e = *encoder;
    if (e.failure != GEMIMG_OK) return e.failure;
    if (e.finished) return GEMIMG_ESTATE;
    if (count > e.format.height - e.rowsIn) return GEMIMG_EARG;
    if (count == 0) return GEMIMG_OK;
    if (e.format.width == 0) {
        // Rows of no bytes: nothing to look at.
        e.rowsIn += count;
        return GEMIMG_OK;
    }
    if (rows == nullptr || stride < e.rowBytes) return GEMIMG_EARG;
    // The last row must be addressable.
    if (count > 1 && stride > (SIZE_MAX - e.rowBytes) / (count - 1)) return GEMIMG_EARG;
    if (!e.started && e.sampleLines == 0) start(e);
    const auto *row = static_cast<const uint8_t *>(rows);
    for (uint32_t i = 0; i < count && !e.sink.failed; ++i, row += stride) takeRow(e, row);
    return e.sink.failed ? fail(e, GEMIMG_EIO) : GEMIMG_OK;
}

int gemimg_encoder_finish(gemimg_encoder *encoder) {
    if (encoder == nullptr) return GEMIMG_EARG;
    gemimg_encoder &e = *encoder;
    if (e.failure != GEMIMG_OK) return e.failure;
    if (e.finished || e.rowsIn < e.format.height) return GEMIMG_ESTATE;
    if (!e.started) start(e); // an image of no pixels: the header alone
    if (e.format.width > 0) finishLines(e.writer, e.sink);
    const bool ok = e.sink.fill == 0 ? !e.sink.failed : flushSink(e.sink);
    e.finished = true;
    return ok ? GEMIMG_OK : fail(e, GEMIMG_EIO);
}

void gemimg_encoder_free(gemimg_encoder *encoder) {
    if (encoder == nullptr) return;
    std::free(encoder->sample);
    std::free(encoder->work);
    std::free(encoder->block);
    encoder->~gemimg_encoder();
    std::free(encoder);
}

int gemimg_encode_image(const gemimg_image *image, const gemimg_encode_options *options, gemimg_write_fn *write,
                        void *user) {
    gemimg_encoder *e = nullptr;
    if (const int r = gemimg_encoder_new(image, options, write, user, &e); r != GEMIMG_OK) return r;
    int r = gemimg_encoder_write_rows(e, image->rows, image->stride, image->height);
    if (r == GEMIMG_OK) r = gemimg_encoder_finish(e);
    gemimg_encoder_free(e);
    return r;
}
