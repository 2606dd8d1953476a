// gemimg_encode_image: the core's image writer behind the C API. Memory
// comes from malloc and goes back to free; nothing here throws.

#include <cstdlib>
#include <cstring>

#include "gemimg/codec.h"
#include "img/format.h"
#include "img/writer/byte_sink.h"
#include "img/writer/image_encoder.h"

using namespace gemimg;

namespace {

constexpr int32_t kOutputBlock = 64 * 1024;
constexpr uint32_t kKnownFlags = GEMIMG_ENCODE_NO_LINE_REPEATS;

struct Output {
    gemimg_write_fn *write;
    void *user;
};

bool flushToWriter(void *context, const uint8_t *data, int32_t count) {
    const auto &out = *static_cast<const Output *>(context);
    return count == 0 || out.write(out.user, data, static_cast<size_t>(count)) == 0;
}

bool isDepth(uint32_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24; }

int checkOptions(const gemimg_encode_options *options) {
    if (options == nullptr) return GEMIMG_OK;
    if ((options->flags & ~kKnownFlags) != 0) return GEMIMG_EARG;
    for (const uint32_t word : options->reserved)
        if (word != 0) return GEMIMG_EARG;
    return GEMIMG_OK;
}

int checkImage(const gemimg_image &image) {
    if (!isDepth(image.bits_per_pixel)) return GEMIMG_EARG;
    const uint32_t entries = image.bits_per_pixel <= 8 ? 1u << image.bits_per_pixel : 0;
    if (image.palette_size > entries) return GEMIMG_EARG;
    if (image.width > kMaxDimension || image.height > kMaxDimension) return GEMIMG_ELIMITS;
    if (image.width == 0 || image.height == 0) return GEMIMG_OK;
    const size_t rowBytes = packedRowBytes(image.bits_per_pixel, image.width);
    if (image.rows == nullptr || image.stride < rowBytes) return GEMIMG_EARG;
    // The last row must be addressable.
    if (image.height > 1 && image.stride > (SIZE_MAX - rowBytes) / (image.height - 1)) return GEMIMG_EARG;
    return GEMIMG_OK;
}

uint32_t micronsFor(uint32_t dpi) {
    return static_cast<uint32_t>(dpiToMicrons(dpi > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dpi)));
}

ImageFormat formatOf(const gemimg_image &image) {
    ImageFormat f;
    f.width = image.width;
    f.height = image.height;
    f.planes = image.bits_per_pixel;
    f.ximg = !(image.bits_per_pixel == 1 && image.palette_size == 0);
    f.palette.size = image.palette_size;
    for (uint32_t i = 0; i < image.palette_size; ++i)
        f.palette.entries[i] = Rgb{image.palette[i][0], image.palette[i][1], image.palette[i][2]};
    f.pixelWidth = micronsFor(image.x_dpi);
    f.pixelHeight = micronsFor(image.y_dpi);
    f.patternLength = image.bits_per_pixel == 24 ? kTrueColourPatternLength : 1;
    return f;
}

const uint8_t *rowAt(const gemimg_image &image, uint32_t y) {
    return static_cast<const uint8_t *>(image.rows) + static_cast<size_t>(y) * image.stride;
}

// Every line of the image through a LineWriter into sink.
void encodeLines(const gemimg_image &image, const ImageFormat &f, bool repeats, void *work, ByteSink &sink) {
    if (f.width == 0) {
        // Rows of no bytes: the file is the header.
        return;
    }
    LineWriter w = makeLineWriter(f, repeats, work);
    for (uint32_t y = 0; y < f.height && !sink.failed; ++y) {
        rowToLine(rowAt(image, y), f, nextLine(w));
        pushLine(w, sink);
    }
    finishLines(w, sink);
}

// Lines the pattern length is chosen on: about this many, spread evenly
// over the image.
constexpr uint32_t kSampleLines = 64;

// The size of the records of the sampled lines at each pattern length.
void sampleSizes(const gemimg_image &image, ImageFormat f, void *work, uint64_t &one, uint64_t &two) {
    const uint32_t step = f.height > kSampleLines ? f.height / kSampleLines : 1;
    const LineLayout layout = lineLayoutFor(f);
    LineWriter w = makeLineWriter(f, false, work);
    for (uint32_t y = 0; y < f.height; y += step) {
        rowToLine(rowAt(image, y), f, nextLine(w));
        one += planLine(nextLine(w), layout, 1, w.plan);
        two += planLine(nextLine(w), layout, 2, w.plan);
    }
}

// The pattern length that gives the smaller file on a sample of lines.
// Planes hold patterns of one byte and of two (a dither of 16 pixels); true
// colour repeats pixels.
uint32_t bestPatternLength(const gemimg_image &image, const ImageFormat &f, void *work) {
    if (f.planes == kTrueColourPlanes || f.width == 0 || f.height == 0) return f.patternLength;
    uint64_t one = 0, two = 0;
    sampleSizes(image, f, work, one, two);
    return two < one ? 2 : 1;
}

} // namespace

int gemimg_encode_image(const gemimg_image *image, const gemimg_encode_options *options, gemimg_write_fn *write,
                        void *user) {
    if (image == nullptr || write == nullptr) return GEMIMG_EARG;
    if (const int r = checkOptions(options); r != GEMIMG_OK) return r;
    if (const int r = checkImage(*image); r != GEMIMG_OK) return r;
    const bool repeats = options == nullptr || (options->flags & GEMIMG_ENCODE_NO_LINE_REPEATS) == 0;

    ImageFormat f = formatOf(*image);
    void *work = std::malloc(lineWriterWorkBytes(f));
    auto *block = static_cast<uint8_t *>(std::malloc(kOutputBlock));
    if (work == nullptr || block == nullptr) {
        std::free(work);
        std::free(block);
        return GEMIMG_ENOMEM;
    }
    f.patternLength = bestPatternLength(*image, f, work);

    Output out{write, user};
    ByteSink sink = makeByteSink(block, kOutputBlock, flushToWriter, &out);
    uint8_t header[kHeaderPrefixBytes];
    writeHeader(f, header);
    putBytes(sink, header, headerBytesFor(f));
    encodeLines(*image, f, repeats, work, sink);
    const bool ok = sink.fill == 0 ? !sink.failed : flushSink(sink);

    std::free(block);
    std::free(work);
    return ok ? GEMIMG_OK : GEMIMG_EIO;
}
