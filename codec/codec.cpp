// The C API of <gemimg/codec.h> over the core. Memory comes from malloc and
// goes back to free; nothing here throws.

#include "gemimg/codec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "img/format.h"
#include "img/header.h"
#include "img/reader/byte_source.h"
#include "img/reader/lines.h"
#include "img/reader/pixels.h"
#include "img/reader/planes.h"
#include "img/reader/truecolour.h"

using namespace gemimg;

namespace {

// This is both the size gemimg_set_stream allocates and the capacity the read callback is told, so
// the two uses must keep the same number.
constexpr size_t kStreamBlock = 64 * 1024;
// The most a buffer hands over in one refill: it must fit a ptrdiff_t.
constexpr size_t kBufferChunk = size_t{1} << 30;

enum class Input : uint8_t { none, buffer, stream, feed };
// Stages only move forward until restart: described means the header was tried, even if that
// failed, and decoding means startDecoding succeeded. A second decode therefore needs the input
// set again.
enum class Stage : uint8_t { fresh, described, decoding };

} // namespace

struct gemimg_ctx {
    // Input.
    Input input = Input::none;
    const uint8_t *data = nullptr; // buffer input
    size_t size = 0;
    size_t offset = 0;
    gemimg_read_fn *read = nullptr; // stream input
    void *user = nullptr;
    uint8_t *block = nullptr; // kStreamBlock bytes for the stream
    ByteSource source;
    // Fed input: the bytes not yet taken, from fed + fedStart to fed +
    // fedLength, in fedCapacity bytes.
    uint8_t *fed = nullptr;
    size_t fedStart = 0;
    size_t fedLength = 0;
    size_t fedCapacity = 0;
    bool fedEnded = false;  // no more bytes come
    size_t fedTried = 0;    // bytes held when the last try ran out of them

    // Limits, 0 for none.
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    uint64_t maxPixels = 0;

    // The header, once read.
    Stage stage = Stage::fresh;
    // Kept so that later calls give the same answer without reading the input a second time.
    int headerResult = GEMIMG_OK;
    HeaderPrefix prefix;
    Header header;
    Palette palette;

    // Decoding.
    int fmt = 0;
    uint8_t *line = nullptr;   // the planes of a scan line
    uint8_t *native = nullptr; // one row of merged indexes
    uint8_t *saved = nullptr;  // fed input, records that run on: the line before a try
    uint8_t *held = nullptr;   // the first lines, while a 24-plane line length is decided
    LineReader lines;
    // A row that fails is not counted.
    uint32_t row = 0;       // next row to deliver
    int rowResult = GEMIMG_OK; // sticks once a row fails
    Pixels pixels = Pixels::indexed;
    // Filled only when palette indexes are turned into RGB or RGBA.
    ColourTable table;
};

namespace {

ptrdiff_t refillFromBuffer(void *context, const uint8_t **data) {
    auto &c = *static_cast<gemimg_ctx *>(context);
    // The offset grows only by what was handed over, so the subtraction cannot wrap. A buffer of
    // 2.5 GiB goes out as 1, 1 and 0.5 GiB, then as refills of 0 bytes.
    const size_t part = c.size - c.offset < kBufferChunk ? c.size - c.offset : kBufferChunk;
    *data = c.data + c.offset;
    c.offset += part;
    return static_cast<ptrdiff_t>(part);
}

ptrdiff_t refillFromStream(void *context, const uint8_t **data) {
    auto &c = *static_cast<gemimg_ctx *>(context);
    size_t got = 0;
    // A count beyond the block is treated like a failed read, since the bytes it claims cannot be
    // in the block. Because got starts at 0, a callback that succeeds without setting it delivers
    // nothing.
    if (c.read(c.user, c.block, kStreamBlock, &got) != 0 || got > kStreamBlock) return -1;
    *data = c.block;
    return static_cast<ptrdiff_t>(got);
}

size_t fedPending(const gemimg_ctx &c) { return c.fedLength - c.fedStart; }

// A row of fed input is tried again once the bytes held have doubled since
// a try ran out (or the end has come): a try reads all of them, and bytes
// fed one at a time would otherwise be read over and over.
bool worthTrying(const gemimg_ctx &c) {
    return c.fedEnded || c.fedTried == 0 || fedPending(c) >= 2 * c.fedTried;
}

// Points the source at the fed bytes not yet taken.
void sourceOverFed(gemimg_ctx &c) { c.source = byteSourceOver(c.fed + c.fedStart, fedPending(c)); }

// After a try over the fed bytes: whether it ran out of them before the end
// came (then nothing is taken), else takes what it used.
bool ranOutOfFed(gemimg_ctx &c, bool ranOut) {
    if (ranOut && !c.fedEnded) {
        c.fedTried = fedPending(c) > 0 ? fedPending(c) : 1;
        return true;
    }
    c.fedStart += c.source.position;
    c.fedTried = 0;
    return false;
}

// Fed bytes are kept only while something may still read them.
bool wantsFed(const gemimg_ctx &c) {
    if (c.fedEnded) return false;
    if (c.stage == Stage::fresh) return true;
    if (c.headerResult != GEMIMG_OK) return false;
    return c.stage == Stage::described || (c.rowResult == GEMIMG_OK && c.row < c.header.height);
}

int appendFed(gemimg_ctx &c, const uint8_t *data, size_t size) {
    if (c.fedStart > 0) {
        std::memmove(c.fed, c.fed + c.fedStart, fedPending(c));
        c.fedLength -= c.fedStart;
        c.fedStart = 0;
    }
    if (size > SIZE_MAX - c.fedLength) return GEMIMG_ENOMEM;
    if (c.fedLength + size > c.fedCapacity) {
        size_t capacity = c.fedCapacity < 4096 ? 4096 : c.fedCapacity;
        while (capacity < c.fedLength + size)
            capacity = capacity > SIZE_MAX / 2 ? c.fedLength + size : 2 * capacity;
        auto *grown = static_cast<uint8_t *>(std::realloc(c.fed, capacity));
        if (grown == nullptr) return GEMIMG_ENOMEM;
        c.fed = grown;
        c.fedCapacity = capacity;
    }
    std::memcpy(c.fed + c.fedLength, data, size);
    c.fedLength += size;
    return GEMIMG_OK;
}

void releaseDecoding(gemimg_ctx &c) {
    std::free(c.line);
    std::free(c.native);
    std::free(c.saved);
    std::free(c.held);
    c.line = nullptr;
    c.native = nullptr;
    c.saved = nullptr;
    c.held = nullptr;
}

// Back to a context with no input read; limits and input stay.
void restart(gemimg_ctx &c) {
    releaseDecoding(c);
    c.offset = 0;
    c.stage = Stage::fresh;
    c.headerResult = GEMIMG_OK;
    c.row = 0;
    c.rowResult = GEMIMG_OK;
    c.fmt = 0;
    c.header = Header{};
    c.palette.size = 0;
    c.fedStart = 0;
    c.fedLength = 0;
    c.fedEnded = false;
    c.fedTried = 0;
    c.source = makeByteSource(c.input == Input::stream ? refillFromStream : refillFromBuffer, &c);
}

bool isFormat(int fmt) { return fmt == GEMIMG_FMT_RGB8 || fmt == GEMIMG_FMT_RGBA8 || fmt == GEMIMG_FMT_NATIVE; }

// The size_t factor makes the product size_t as well. At a width of 10, RGB takes 30 bytes and
// RGBA 40, while native rows depend on the depth.
size_t rowBytesIn(const Header &h, int fmt) {
    switch (fmt) {
    case GEMIMG_FMT_RGB8: return size_t{3} * h.width;
    case GEMIMG_FMT_RGBA8: return size_t{4} * h.width;
    default: return rowBytesFor(h.bitsPerPixel, h.width);
    }
}

int resultOf(ReadStatus status) {
    switch (status) {
    case ReadStatus::ok: return GEMIMG_OK;
    case ReadStatus::ended: return GEMIMG_ETRUNCATED;
    case ReadStatus::failed: return GEMIMG_EIO;
    }
    return GEMIMG_EFORMAT;
}

// Run again by each call that reports a size or starts a decode, because the limits may have
// changed since the header was read. A value equal to its limit passes.
int checkLimits(const gemimg_ctx &c) {
    const Header &h = c.header;
    if (c.maxWidth != 0 && h.width > c.maxWidth) return GEMIMG_ELIMITS;
    if (c.maxHeight != 0 && h.height > c.maxHeight) return GEMIMG_ELIMITS;
    if (c.maxPixels != 0 && uint64_t{h.width} * h.height > c.maxPixels) return GEMIMG_ELIMITS;
    // The whole image in RGBA must be addressable.
    if (uint64_t{4} * h.width * h.height > SIZE_MAX / 2) return GEMIMG_ELIMITS;
    return GEMIMG_OK;
}

// True when bytes that are no header by the rules so far may still begin
// one: they are fewer than the rules look at and of a header's first words
// (the length of an 8-plane XIMG header has a high byte of 3).
bool mayStillBeHeader(const uint8_t *bytes, size_t seen, size_t headerBytes) {
    return seen < headerBytes && seen < kProbeBytes && mayStartHeader(bytes, seen);
}

// Reads and classifies the header, once.
int readHeader(gemimg_ctx &c) {
    if (c.stage != Stage::fresh) return c.headerResult;
    const bool fed = c.input == Input::feed;
    // A try takes at most kHeaderPrefixBytes of the header and skips the
    // rest, so the header is tried whenever asked.
    if (fed) sourceOverFed(c);
    const ReadStatus status = takeHeader(c.source, c.prefix);
    if (fed && ranOutOfFed(c, status == ReadStatus::ended && mayStartHeader(c.prefix.bytes, c.prefix.size)))
        return GEMIMG_EAGAIN;
    c.stage = Stage::described;
    const Verdict verdict =
        c.prefix.size >= kProbeMinimum ? classifyHeader(c.prefix.bytes, c.prefix.size, c.header) : Verdict::notGem;
    int result = GEMIMG_OK;
    if (status != ReadStatus::ok) {
        // The input ends inside the header: truncated while the bytes it
        // holds may still begin a GEM header of any kind.
        if (status == ReadStatus::failed && c.prefix.size < kProbeMinimum) result = GEMIMG_EIO;
        else if (c.prefix.size > 0 && mayStartHeader(c.prefix.bytes, c.prefix.size)) result = resultOf(status);
        else result = GEMIMG_EFORMAT;
    } else if (verdict == Verdict::notGem) {
        result = GEMIMG_EFORMAT;
    } else if (verdict == Verdict::unsupported) {
        result = GEMIMG_EUNSUPPORTED;
    } else {
        result = checkLimits(c);
        if (result == GEMIMG_OK) headerPalette(c.header, c.prefix.bytes, c.prefix.size, PlainEightPlanes::atari, c.palette);
    }
    c.headerResult = result;
    return result;
}

// The GEMIMG_KIND_* of each kind of header.
int32_t kindCode(Kind kind) {
    switch (kind) {
    case Kind::plain: return GEMIMG_KIND_PLAIN;
    case Kind::plainGrey: return GEMIMG_KIND_PLAIN_GREY;
    case Kind::ximg: return GEMIMG_KIND_XIMG;
    case Kind::hyperpaint: return GEMIMG_KIND_HYPERPAINT;
    case Kind::sttt: return GEMIMG_KIND_STTT;
    case Kind::timg: return GEMIMG_KIND_TIMG;
    case Kind::ventura: return GEMIMG_KIND_VENTURA;
    }
    return 0;
}

void describe(const gemimg_ctx &c, gemimg_info &info) {
    std::memset(&info, 0, sizeof info);
    const Header &h = c.header;
    info.width = h.width;
    info.height = h.height;
    info.planes = h.planes;
    info.version = h.version;
    info.header_words = h.headerWords;
    info.pattern_length = h.patternLength;
    info.pixel_width = h.pixelWidth;
    info.pixel_height = h.pixelHeight;
    info.x_dpi = static_cast<uint32_t>(micronsToDpi(h.pixelWidth));
    info.y_dpi = static_cast<uint32_t>(micronsToDpi(h.pixelHeight));
    info.kind = kindCode(h.kind);
    info.bits_per_pixel = h.bitsPerPixel;
    info.palette_size = c.palette.size;
    for (uint32_t i = 0; i < c.palette.size; ++i) {
        info.palette[i][0] = c.palette.entries[i].r;
        info.palette[i][1] = c.palette.entries[i].g;
        info.palette[i][2] = c.palette.entries[i].b;
    }
}

// The palette index that shows lightest.
uint32_t lightestIndex(const Palette &p) {
    uint32_t best = 0;
    uint32_t bestLevel = 0;
    for (uint32_t i = 0; i < p.size; ++i) {
        const Rgb e = p.entries[i];
        // Integer luma weights that sum to 1000, so no division is needed: full green gives 149685
        // and full red 76245. The strict comparison below keeps the lowest index on a tie, and an
        // empty palette yields 0.
        const uint32_t level = 299u * e.r + 587u * e.g + 114u * e.b;
        if (i == 0 || level > bestLevel) {
            best = i;
            bestLevel = level;
        }
    }
    return best;
}

// A row of white in the context's format.
void fillWhite(const gemimg_ctx &c, uint8_t *row, size_t bytes) {
    if (bytes == 0) return;
    if (c.fmt != GEMIMG_FMT_NATIVE || c.palette.size == 0) {
        std::memset(row, 0xFF, bytes);
        return;
    }
    const uint32_t index = lightestIndex(c.palette);
    uint8_t v = static_cast<uint8_t>(index);
    if (c.header.bitsPerPixel == 1) v = index != 0 ? 0xFF : 0x00;
    else if (c.header.bitsPerPixel == 4) v = static_cast<uint8_t>(index * 0x11);
    std::memset(row, v, bytes);
}

int startDecoding(gemimg_ctx &c, int fmt) {
    if (!isFormat(fmt)) return GEMIMG_EARG;
    const int result = readHeader(c);
    if (result != GEMIMG_OK) return result;
    if (c.stage == Stage::decoding) return GEMIMG_ESTATE;
    if (const int limits = checkLimits(c); limits != GEMIMG_OK) return limits;

    const Header &h = c.header;
    const LineShape shape = lineShapeOf(h);
    c.line = static_cast<uint8_t *>(std::malloc(shape.lineBytes() + 1));
    c.native = static_cast<uint8_t *>(std::malloc(rowBytesFor(h.bitsPerPixel, h.width) + 1));
    if (c.input == Input::feed && shape.runsOn) c.saved = static_cast<uint8_t *>(std::malloc(shape.lineBytes() + 1));
    const size_t held = heldBytesFor(shape, h.height);
    if (held != 0) c.held = static_cast<uint8_t *>(std::malloc(held));
    if (c.line == nullptr || c.native == nullptr || (c.input == Input::feed && shape.runsOn && c.saved == nullptr) ||
        (held != 0 && c.held == nullptr)) {
        releaseDecoding(c);
        return GEMIMG_ENOMEM;
    }
    // A line may keep bytes of the line above, which for the first is zero.
    std::memset(c.line, 0, shape.lineBytes() + 1);
    c.fmt = fmt;
    c.row = 0;
    c.rowResult = GEMIMG_OK;
    c.lines = makeLineReader(c.source, shape, c.line, c.held, h.height);
    c.pixels = pixelsOf(h);
    if (fmt != GEMIMG_FMT_NATIVE && c.pixels == Pixels::indexed)
        buildColourTable(c.palette, h.bitsPerPixel, fmt == GEMIMG_FMT_RGBA8 ? 4 : 3, c.table);
    c.stage = Stage::decoding;
    return GEMIMG_OK;
}

// Once the last row is out, fed bytes are of no more use.
void dropFedOnceDone(gemimg_ctx &c) {
    if (c.input != Input::feed || c.row < c.header.height) return;
    std::free(c.fed);
    c.fed = nullptr;
    c.fedStart = c.fedLength = c.fedCapacity = 0;
}

// The next line from fed bytes into status. False where they run out before
// the line does and more may come: the line reader is as it was, and the
// caller is to try again once more bytes are fed.
bool nextFedLine(gemimg_ctx &c, ReadStatus &status) {
    if (c.lines.repeats > 0) {
        status = nextLine(c.lines);
        return true;
    }
    if (!worthTrying(c)) return false;
    const LineShape shape = c.lines.shape;
    // Records that run on change the carry and keep bytes of the line above;
    // a 24-plane line length is decided over the first lines. A try that
    // runs out leaves the reader as it was.
    const LineReader before = c.lines;
    if (shape.runsOn) std::memcpy(c.saved, c.line, shape.lineBytes());
    sourceOverFed(c);
    status = nextLine(c.lines);
    // The first lines ran out of bytes before their records decided.
    const bool undecided = before.held == LineReader::Held::deciding && c.lines.heldEnd == ReadStatus::ended;
    if (!ranOutOfFed(c, status == ReadStatus::ended || undecided)) return true;
    c.lines = before;
    if (shape.runsOn) std::memcpy(c.line, c.saved, shape.lineBytes());
    return false;
}

// The next row into out, which holds at least one row of the format.
int decodeNextRow(gemimg_ctx &c, uint8_t *out, size_t rowBytes) {
    if (c.rowResult != GEMIMG_OK) return c.rowResult;
    if (c.row == c.header.height) return GEMIMG_EOI;
    ReadStatus status = ReadStatus::ok;
    if (c.input != Input::feed) status = nextLine(c.lines);
    else if (!nextFedLine(c, status)) return GEMIMG_EAGAIN;
    if (status != ReadStatus::ok) {
        fillWhite(c, out, rowBytes);
        c.rowResult = resultOf(status);
        return c.rowResult;
    }
    const Header &h = c.header;
    if (c.pixels != Pixels::indexed) {
        trueColourRow(c.pixels, c.line, h.width, c.fmt == GEMIMG_FMT_RGBA8 ? ColourOrder::rgba : ColourOrder::rgb, out);
        ++c.row;
        dropFedOnceDone(c);
        return GEMIMG_OK;
    }
    const uint8_t *indexes = c.line;
    if (h.planes != 1) {
        mergePlanes(h.planes, c.line, h.width, c.native);
        indexes = c.native;
    }
    if (rowBytes == 0) {
        // An image of no width: rows of nothing.
    } else if (c.fmt == GEMIMG_FMT_NATIVE) {
        std::memcpy(out, indexes, rowBytes);
    } else {
        indexesToColours(indexes, h.width, c.table, out);
    }
    ++c.row;
    dropFedOnceDone(c);
    return GEMIMG_OK;
}

} // namespace

extern "C" {

gemimg_ctx *gemimg_ctx_new(void) {
    void *memory = std::malloc(sizeof(gemimg_ctx));
    if (memory == nullptr) return nullptr;
    // Placement new runs the member initialisers in malloc's memory, which is why gemimg_ctx_free
    // calls the destructor by hand before free.
    return new (memory) gemimg_ctx;
}

void gemimg_ctx_free(gemimg_ctx *ctx) {
    if (ctx == nullptr) return;
    releaseDecoding(*ctx);
    std::free(ctx->block);
    std::free(ctx->fed);
    ctx->~gemimg_ctx();
    std::free(ctx);
}

// A null pointer is accepted with size 0; that empty input is later reported as not a GEM image.
int gemimg_set_buffer(gemimg_ctx *ctx, const void *data, size_t size) {
    if (ctx == nullptr || (data == nullptr && size != 0)) return GEMIMG_EARG;
    ctx->input = Input::buffer;
    ctx->data = static_cast<const uint8_t *>(data);
    ctx->size = size;
    restart(*ctx);
    return GEMIMG_OK;
}

int gemimg_set_stream(gemimg_ctx *ctx, gemimg_read_fn *read, void *user) {
    if (ctx == nullptr || read == nullptr) return GEMIMG_EARG;
    // Allocated on the first stream and kept for later ones. It comes before any field changes, so
    // a failure leaves the former input in place.
    if (ctx->block == nullptr) {
        ctx->block = static_cast<uint8_t *>(std::malloc(kStreamBlock));
        if (ctx->block == nullptr) return GEMIMG_ENOMEM;
    }
    ctx->input = Input::stream;
    ctx->read = read;
    ctx->user = user;
    restart(*ctx);
    return GEMIMG_OK;
}

int gemimg_set_feed(gemimg_ctx *ctx) {
    if (ctx == nullptr) return GEMIMG_EARG;
    ctx->input = Input::feed;
    restart(*ctx);
    return GEMIMG_OK;
}

int gemimg_feed(gemimg_ctx *ctx, const void *data, size_t size) {
    if (ctx == nullptr || (data == nullptr && size != 0)) return GEMIMG_EARG;
    if (ctx->input != Input::feed || ctx->fedEnded) return GEMIMG_ESTATE;
    if (size == 0 || !wantsFed(*ctx)) return GEMIMG_OK;
    return appendFed(*ctx, static_cast<const uint8_t *>(data), size);
}

int gemimg_feed_end(gemimg_ctx *ctx) {
    if (ctx == nullptr) return GEMIMG_EARG;
    if (ctx->input != Input::feed) return GEMIMG_ESTATE;
    ctx->fedEnded = true;
    return GEMIMG_OK;
}

// Rows of a decode already started are not checked again. A header refused under earlier limits
// stays refused until the input is set again.
int gemimg_set_limits(gemimg_ctx *ctx, uint32_t max_width, uint32_t max_height, uint64_t max_pixels) {
    if (ctx == nullptr) return GEMIMG_EARG;
    ctx->maxWidth = max_width;
    ctx->maxHeight = max_height;
    ctx->maxPixels = max_pixels;
    return GEMIMG_OK;
}

int gemimg_get_info(gemimg_ctx *ctx, gemimg_info *info) {
    if (ctx == nullptr || info == nullptr) return GEMIMG_EARG;
    if (ctx->input == Input::none) return GEMIMG_ESTATE;
    int result = readHeader(*ctx);
    if (result == GEMIMG_OK) result = checkLimits(*ctx);
    // Filled in on failure too, so a caller can see the dimensions of an image that exceeds the
    // limits.
    describe(*ctx, *info);
    return result;
}

int gemimg_decoded_size(gemimg_ctx *ctx, int fmt, size_t *size) {
    if (ctx == nullptr || size == nullptr || !isFormat(fmt)) return GEMIMG_EARG;
    if (ctx->input == Input::none) return GEMIMG_ESTATE;
    const int result = readHeader(*ctx);
    if (result != GEMIMG_OK) return result;
    if (const int limits = checkLimits(*ctx); limits != GEMIMG_OK) return limits;
    *size = rowBytesIn(ctx->header, fmt) * ctx->header.height;
    return GEMIMG_OK;
}

int gemimg_decode_image(gemimg_ctx *ctx, void *out, size_t size, int fmt) {
    if (ctx == nullptr || !isFormat(fmt)) return GEMIMG_EARG;
    if (ctx->input == Input::none || (ctx->input == Input::feed && !ctx->fedEnded)) return GEMIMG_ESTATE;
    size_t needed = 0;
    if (const int result = gemimg_decoded_size(ctx, fmt, &needed); result != GEMIMG_OK) return result;
    if (out == nullptr && needed != 0) return GEMIMG_EARG;
    if (size < needed) return GEMIMG_EBUFSIZ;
    if (const int result = startDecoding(*ctx, fmt); result != GEMIMG_OK) return result;

    gemimg_ctx &c = *ctx;
    const size_t rowBytes = rowBytesIn(c.header, fmt);
    auto *rows = static_cast<uint8_t *>(out);
    int result = GEMIMG_OK;
    for (uint32_t r = 0; r < c.header.height; ++r) {
        uint8_t *row = rows + r * rowBytes;
        if (result == GEMIMG_OK) result = decodeNextRow(c, row, rowBytes);
        else fillWhite(c, row, rowBytes);
    }
    releaseDecoding(c);
    return result;
}

int gemimg_decode_start(gemimg_ctx *ctx, int fmt) {
    if (ctx == nullptr) return GEMIMG_EARG;
    if (ctx->input == Input::none) return GEMIMG_ESTATE;
    return startDecoding(*ctx, fmt);
}

int gemimg_decode_row(gemimg_ctx *ctx, void *row, size_t size) {
    if (ctx == nullptr) return GEMIMG_EARG;
    if (ctx->stage != Stage::decoding) return GEMIMG_ESTATE;
    const size_t rowBytes = rowBytesIn(ctx->header, ctx->fmt);
    if (ctx->rowResult == GEMIMG_OK && ctx->row < ctx->header.height) {
        if (row == nullptr && rowBytes != 0) return GEMIMG_EARG;
        if (size < rowBytes) return GEMIMG_EBUFSIZ;
    }
    const int result = decodeNextRow(*ctx, static_cast<uint8_t *>(row), rowBytes);
    if (result != GEMIMG_OK && result != GEMIMG_EAGAIN) releaseDecoding(*ctx);
    return result;
}

// If the fifth row fails, this stays at 4.
uint32_t gemimg_rows_decoded(const gemimg_ctx *ctx) { return ctx == nullptr ? 0 : ctx->row; }

int gemimg_probe(const void *data, size_t size, int32_t *kind) {
    if (data == nullptr && size != 0) return GEMIMG_EARG;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (size < kProbeMinimum) return size == 0 || mayStartHeader(bytes, size) ? GEMIMG_ETRUNCATED : GEMIMG_EFORMAT;
    // The rules look at the header's own bytes, and at no more than
    // kProbeBytes of them: once those are in, the answer is final.
    const size_t headerBytes = 2 * size_t{readBe16(bytes + kHeaderWordsAt)};
    const size_t seen = size < headerBytes ? size : headerBytes;
    Header header;
    const Verdict verdict = classifyHeader(bytes, seen, header);
    if (verdict == Verdict::notGem)
        return mayStillBeHeader(bytes, seen, headerBytes) ? GEMIMG_ETRUNCATED : GEMIMG_EFORMAT;
    if (seen < headerBytes && seen < kProbeBytes) return GEMIMG_ETRUNCATED;
    if (verdict == Verdict::unsupported) return GEMIMG_EUNSUPPORTED;
    if (kind != nullptr) *kind = kindCode(header.kind);
    return GEMIMG_OK;
}

const char *gemimg_strerror(int result) {
    switch (result) {
    case GEMIMG_OK: return "success";
    case GEMIMG_EOI: return "end of image";
    case GEMIMG_EFORMAT: return "not a GEM image";
    case GEMIMG_EUNSUPPORTED: return "a kind of GEM image that is not supported";
    case GEMIMG_ETRUNCATED: return "the image data ends early";
    case GEMIMG_ELIMITS: return "the image is larger than the limits allow";
    case GEMIMG_ENOMEM: return "out of memory";
    case GEMIMG_EIO: return "read or write error";
    case GEMIMG_EARG: return "invalid argument";
    case GEMIMG_EBUFSIZ: return "buffer too small";
    case GEMIMG_ESTATE: return "call out of order";
    case GEMIMG_EAGAIN: return "more input is needed";
    default: return "unknown result";
    }
}

const char *gemimg_kind_name(int kind) {
    switch (kind) {
    case GEMIMG_KIND_PLAIN: return "plain";
    case GEMIMG_KIND_PLAIN_GREY: return "plain (grey)";
    case GEMIMG_KIND_XIMG: return "XIMG";
    case GEMIMG_KIND_HYPERPAINT: return "HyperPaint";
    case GEMIMG_KIND_STTT: return "STTT";
    case GEMIMG_KIND_TIMG: return "TIMG";
    case GEMIMG_KIND_VENTURA: return "Ventura";
    default: return "unknown";
    }
}

// Two steps are needed because # does not expand its argument: the outer macro expands the version
// number first, and the inner one quotes it.
#define GEMIMG_STR2(x) #x
#define GEMIMG_STR(x) GEMIMG_STR2(x)
const char *gemimg_version(void) {
    return GEMIMG_STR(GEMIMG_VERSION_MAJOR) "." GEMIMG_STR(GEMIMG_VERSION_MINOR) "." GEMIMG_STR(GEMIMG_VERSION_PATCH);
}

} // extern "C"
