// The streaming encoder and gemimg_encode_image over it: the core's image
// writer behind the C API, on the calling thread or in bands on threads of
// its own (encode_bands.h). Memory comes from malloc and goes back to free;
// nothing here throws.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "encode_bands.h"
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
// Threads beyond this are not started.
constexpr uint32_t kMostThreads = 256;
// Bytes of scan lines in a band of rows coded on a thread, about; and the
// most rows in one.
constexpr size_t kBandBytes = 32 * 1024;
constexpr uint32_t kMostBandRows = 64;
// Threads of the encoder's own are started for this many bytes of scan
// lines or more: below it starting them costs more than they save.
constexpr uint64_t kThreadedBytes = 1024 * 1024;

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
    // Coding in bands on threads: the threads asked for (a count, for threads
    // of the encoder's own, or threads handed over), tried once; then the
    // bands queued and written so far, the band being filled line by line,
    // and the last band that reads rows of the caller's.
    uint32_t ownThreads = 1;
    gemimg_threads *sharedThreads = nullptr;
    bool bandsTried = false;
    gemimg_threads *threads = nullptr; // null: this thread alone
    BandWindow bands;
    uint32_t bandRows = 0;
    uint64_t queued = 0, written = 0;
    bool filling = false;
    uint64_t readsRowsUntil = 0;
    uint64_t sampleSizeOne = 0, sampleSizeTwo = 0; // the sample's records at pattern lengths 1 and 2
};

namespace {

// The threads, once asked for and ready; null to code on this thread.
gemimg_threads *threadsOf(gemimg_encoder &e) {
    if (e.bandsTried) return e.threads;
    e.bandsTried = true;
    gemimg_threads *t = e.sharedThreads;
    if (t == nullptr && e.ownThreads > 1 && uint64_t{e.format.height} * e.lineBytes >= kThreadedBytes)
        t = startThreads(e.ownThreads - 1);
    if (t == nullptr || threadCount(*t) == 0) {
        if (t != e.sharedThreads) stopThreads(t);
        return nullptr;
    }
    e.bandRows = static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(kMostBandRows, kBandBytes / e.lineBytes)));
    if (!makeBandWindow(e.bands, e.format, 2 * threadCount(*t), e.bandRows)) {
        if (t != e.sharedThreads) stopThreads(t);
        return nullptr;
    }
    e.threads = t;
    return t;
}

// Waits for the oldest band out and writes it (a measured one adds to the
// sample's sizes).
void writeOldestBand(gemimg_encoder &e) {
    Band &b = bandSlot(e.bands, e.written);
    waitForBand(*e.threads, b);
    if (b.measure) {
        e.sampleSizeOne += b.sizeOne;
        e.sampleSizeTwo += b.sizeTwo;
    } else {
        pushCodedLines(e.writer, b.coded, e.sink);
    }
    b.coded.count = 0;
    ++e.written;
}

// The slot of the next band, emptied: bands are written until one is free.
Band &nextBand(gemimg_encoder &e) {
    while (e.queued - e.written >= e.bands.size) writeOldestBand(e);
    Band &b = bandSlot(e.bands, e.queued);
    b.coded.count = 0;
    b.rows = b.from = nullptr;
    b.measure = false;
    b.patternLength = e.format.patternLength;
    return b;
}

void queueNextBand(gemimg_encoder &e) {
    queueBand(*e.threads, bandSlot(e.bands, e.queued));
    ++e.queued;
}

// The same sizes as below, the sample lines planned on the threads.
bool measureInBands(gemimg_encoder &e) {
    if (threadsOf(e) == nullptr) return false;
    // As many bands as threads, the calling one too: one round.
    const uint32_t share = threadCount(*e.threads) + 1;
    const uint32_t lines = (e.sampleLines + share - 1) / share;
    for (uint32_t i = 0; i < e.sampleLines; i += lines) {
        Band &b = nextBand(e);
        b.measure = true;
        b.from = e.sample + i * e.lineBytes;
        b.coded.count = std::min(lines, e.sampleLines - i);
        queueNextBand(e);
    }
    while (e.written < e.queued) writeOldestBand(e);
    return true;
}

// The pattern length that gives the smaller records for the sample lines.
// Planes hold patterns of one byte and of two (a dither of 16 pixels).
uint32_t bestPatternLength(gemimg_encoder &e) {
    if (e.sampleLines == 0) return e.format.patternLength;
    if (measureInBands(e)) return e.sampleSizeTwo < e.sampleSizeOne ? 2 : 1;
    uint64_t one = 0, two = 0;
    LineWriter probe = makeLineWriter(e.format, false, e.work);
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
    e.started = true;
    if (e.format.width > 0 && threadsOf(e) != nullptr) {
        // Copied by the workers: the sample stays until the encoder goes.
        for (uint32_t i = 0; i < e.sampleLines; i += e.bandRows) {
            Band &b = nextBand(e);
            b.from = e.sample + i * e.lineBytes;
            b.coded.count = std::min(e.bandRows, e.sampleLines - i);
            queueNextBand(e);
        }
        return;
    }
    for (uint32_t i = 0; i < e.sampleLines && !e.sink.failed; ++i) {
        std::memcpy(lineToFill(e.writer), e.sample + i * e.lineBytes, e.lineBytes);
        pushLine(e.writer, e.sink);
    }
    std::free(e.sample);
    e.sample = nullptr;
}

// Rows once the header is out, in bands: a whole band of the caller's rows
// goes to a worker as it is; rows that come a few at a time are turned into
// lines here, into the band being filled. Bands that read the caller's rows
// are written before the call returns.
void takeRowsInBands(gemimg_encoder &e, const uint8_t *row, size_t stride, uint32_t count) {
    while (count > 0 && !e.sink.failed) {
        if (!e.filling && count >= e.bandRows) {
            Band &b = nextBand(e);
            b.rows = row;
            b.stride = stride;
            b.coded.count = e.bandRows;
            queueNextBand(e);
            e.readsRowsUntil = e.queued;
            row += e.bandRows * stride;
            count -= e.bandRows;
            e.rowsIn += e.bandRows;
            continue;
        }
        Band &b = e.filling ? bandSlot(e.bands, e.queued) : nextBand(e);
        e.filling = true;
        rowToLine(row, e.format, codedLine(b.coded, b.coded.count++));
        row += stride;
        --count;
        ++e.rowsIn;
        if (b.coded.count == e.bandRows) {
            queueNextBand(e);
            e.filling = false;
        }
    }
    while (e.written < e.readsRowsUntil) writeOldestBand(e);
}

// Every band out written, the one being filled too.
void writeAllBands(gemimg_encoder &e) {
    if (e.threads == nullptr) return;
    if (e.filling) {
        queueNextBand(e);
        e.filling = false;
    }
    while (e.written < e.queued) writeOldestBand(e);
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
    e->ownThreads = options == nullptr ? 1 : std::min(options->threads, kMostThreads);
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
    for (; count > 0 && !e.started && !e.sink.failed; --count, row += stride) takeRow(e, row);
    if (e.threads != nullptr) takeRowsInBands(e, row, stride, count);
    else
        for (; count > 0 && !e.sink.failed; --count, row += stride) takeRow(e, row);
    return e.sink.failed ? fail(e, GEMIMG_EIO) : GEMIMG_OK;
}

int gemimg_encoder_finish(gemimg_encoder *encoder) {
    if (encoder == nullptr) return GEMIMG_EARG;
    gemimg_encoder &e = *encoder;
    if (e.failure != GEMIMG_OK) return e.failure;
    if (e.finished || e.rowsIn < e.format.height) return GEMIMG_ESTATE;
    if (!e.started) start(e); // an image of no pixels: the header alone
    writeAllBands(e);
    if (e.format.width > 0) finishLines(e.writer, e.sink);
    const bool ok = e.sink.fill == 0 ? !e.sink.failed : flushSink(e.sink);
    e.finished = true;
    return ok ? GEMIMG_OK : fail(e, GEMIMG_EIO);
}

void gemimg_encoder_free(gemimg_encoder *encoder) {
    if (encoder == nullptr) return;
    // The workers are done with this encoder's bands: every band out was
    // written, or (unfinished) waited for here.
    gemimg_encoder &e = *encoder;
    if (e.threads != nullptr) {
        for (; e.written < e.queued; ++e.written) waitForBand(*e.threads, bandSlot(e.bands, e.written));
        if (e.threads != e.sharedThreads) stopThreads(e.threads);
        freeBandWindow(e.bands);
    }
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

int gemimg_threads_new(uint32_t count, gemimg_threads **threads) {
    if (threads == nullptr) return GEMIMG_EARG;
    *threads = nullptr;
    if (count == 0) count = processorCount();
    *threads = startThreads(std::min(count, kMostThreads) - 1);
    return *threads != nullptr ? GEMIMG_OK : GEMIMG_ENOMEM;
}

void gemimg_threads_free(gemimg_threads *threads) { stopThreads(threads); }

int gemimg_encoder_set_threads(gemimg_encoder *encoder, gemimg_threads *threads) {
    if (encoder == nullptr) return GEMIMG_EARG;
    gemimg_encoder &e = *encoder;
    if (e.failure != GEMIMG_OK) return e.failure;
    if (e.bandsTried || e.rowsIn > 0 || e.finished) return GEMIMG_ESTATE;
    e.sharedThreads = threads;
    e.ownThreads = 1;
    return GEMIMG_OK;
}
