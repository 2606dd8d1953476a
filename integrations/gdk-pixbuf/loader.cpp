// gdk-pixbuf loader for GEM raster images, over <gemimg/codec.h>.
//
// Whole files stream through the codec as gdk-pixbuf reads them. Loading by
// increments checks the header as soon as it has arrived, so that a file that
// is not a GEM image, or a picture beyond the pixel cap, fails at once; it then
// collects the bytes and decodes at the end, reporting rows in bands as they
// are ready. Every kind comes out as 8-bit RGB. A file that ends (or breaks)
// inside the picture gives the rows it held, white below them, and an error.
//
// Only fill_vtable and fill_info are exported; nothing here throws and
// nothing is kept between calls but what a load context holds.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "gemimg/codec.h"

namespace {

// Pictures above this many pixels are refused before anything is allocated
// for them: 1 GiB of RGBA. GEMIMG_PIXBUF_MAX_PIXELS sets another cap.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
constexpr const char *kMaxPixelsVariable = "GEMIMG_PIXBUF_MAX_PIXELS";

// Rows are reported to the area-updated callback in bands of about this
// many bytes.
constexpr size_t kBandBytes = 64 * 1024;

uint64_t maxPixels() {
    const char *text = g_getenv(kMaxPixelsVariable);
    guint64 value = 0;
    if (text == nullptr || !g_ascii_string_to_unsigned(text, 10, 1, G_MAXUINT64, &value, nullptr))
        return kDefaultMaxPixels;
    return value;
}

struct CodecFree {
    void operator()(gemimg_ctx *ctx) const { gemimg_ctx_free(ctx); }
};
using Codec = std::unique_ptr<gemimg_ctx, CodecFree>;

Codec newCodec(uint64_t cap, GError **error) {
    Codec ctx(gemimg_ctx_new());
    if (!ctx) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "GEM image: out of memory");
        return ctx;
    }
    gemimg_set_limits(ctx.get(), 0, 0, cap);
    return ctx;
}

GdkPixbufError errorCode(int result) {
    switch (result) {
    case GEMIMG_EUNSUPPORTED: return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case GEMIMG_ELIMITS:
    case GEMIMG_ENOMEM: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case GEMIMG_EIO: return GDK_PIXBUF_ERROR_FAILED;
    default: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    }
}

// The header's verdict as a GError: the codec's message, and for a picture
// beyond the cap its size and the cap.
void setHeaderError(GError **error, int result, const gemimg_info &info, uint64_t cap) {
    if (result == GEMIMG_ELIMITS) {
        g_set_error(error, GDK_PIXBUF_ERROR, errorCode(result),
                    "GEM image: %s (%" G_GUINT32_FORMAT " x %" G_GUINT32_FORMAT
                    " pixels, more than the %" G_GUINT64_FORMAT " this loader accepts)",
                    gemimg_strerror(result), info.width, info.height, cap);
        return;
    }
    g_set_error(error, GDK_PIXBUF_ERROR, errorCode(result), "GEM image: %s", gemimg_strerror(result));
}

// True for a header the loader goes on with; otherwise the error is set.
bool acceptHeader(int result, const gemimg_info &info, uint64_t cap, GError **error) {
    if (result != GEMIMG_OK) {
        setHeaderError(error, result, info, cap);
        return false;
    }
    if (info.width == 0 || info.height == 0) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "GEM image: the picture has no pixels (%" G_GUINT32_FORMAT " x %" G_GUINT32_FORMAT ")",
                    info.width, info.height);
        return false;
    }
    return true;
}

// The codec judges a header by the bytes it has. One cut short before the
// length its header words give may look like a kind it does not read; that
// file ended inside its header.
int headerResult(int result, const gemimg_info &info, size_t available, bool ended) {
    if (result == GEMIMG_EUNSUPPORTED && ended && available < size_t{2} * info.header_words)
        return GEMIMG_ETRUNCATED;
    return result;
}

struct Progress {
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer user = nullptr;
};

void reportRows(const Progress &progress, GdkPixbuf *pixbuf, uint32_t first, uint32_t end) {
    if (progress.updated != nullptr && end > first)
        progress.updated(pixbuf, 0, static_cast<int>(first), gdk_pixbuf_get_width(pixbuf),
                         static_cast<int>(end - first), progress.user);
}

void setResolution(GdkPixbuf *pixbuf, const gemimg_info &info) {
    char text[16];
    g_snprintf(text, sizeof text, "%" G_GUINT32_FORMAT, info.x_dpi);
    gdk_pixbuf_set_option(pixbuf, "x-dpi", text);
    g_snprintf(text, sizeof text, "%" G_GUINT32_FORMAT, info.y_dpi);
    gdk_pixbuf_set_option(pixbuf, "y-dpi", text);
}

struct Decoded {
    GdkPixbuf *pixbuf = nullptr; // null when nothing could be decoded
    bool complete = false;       // false: the error is set, the pixbuf partial
};

// Decodes the picture the context has described into a new pixbuf. Where the
// input ends or breaks inside the picture, the rows it held stay, the rest is
// white, and the error says how many rows there are.
Decoded decodePixbuf(gemimg_ctx *ctx, const gemimg_info &info, const Progress &progress, GError **error) {
    Decoded out;
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (pixbuf == nullptr) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "GEM image: not enough memory for %d x %d pixels", width, height);
        return out;
    }
    if (const int result = gemimg_decode_start(ctx, GEMIMG_FMT_RGB8); result != GEMIMG_OK) {
        g_object_unref(pixbuf);
        g_set_error(error, GDK_PIXBUF_ERROR, errorCode(result), "GEM image: %s", gemimg_strerror(result));
        return out;
    }
    setResolution(pixbuf, info);
    if (progress.prepared != nullptr) progress.prepared(pixbuf, nullptr, progress.user);

    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const size_t rowBytes = size_t{3} * info.width;
    const uint32_t band = rowBytes >= kBandBytes ? 1 : static_cast<uint32_t>(kBandBytes / rowBytes);
    uint32_t reported = 0;
    int result = GEMIMG_OK;
    for (uint32_t y = 0; y < info.height; ++y) {
        result = gemimg_decode_row(ctx, pixels + y * stride, rowBytes);
        if (result != GEMIMG_OK) break;
        if (y + 1 - reported == band) {
            reportRows(progress, pixbuf, reported, y + 1);
            reported = y + 1;
        }
    }
    out.pixbuf = pixbuf;
    if (result == GEMIMG_OK) {
        reportRows(progress, pixbuf, reported, info.height);
        out.complete = true;
        return out;
    }
    const uint32_t rows = gemimg_rows_decoded(ctx);
    for (uint32_t y = rows; y < info.height; ++y) std::memset(pixels + y * stride, 0xFF, rowBytes);
    reportRows(progress, pixbuf, reported, info.height);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "GEM image: %s (%" G_GUINT32_FORMAT " of %" G_GUINT32_FORMAT " rows)", gemimg_strerror(result),
                rows, info.height);
    return out;
}

// Whole files.

struct FileInput {
    FILE *file;
    size_t total = 0; // bytes handed to the codec
    bool ended = false;
};

int readFile(void *user, void *dest, size_t length, size_t *got) {
    auto &in = *static_cast<FileInput *>(user);
    *got = std::fread(dest, 1, length, in.file);
    in.total += *got;
    if (*got == 0 && std::ferror(in.file)) return -1;
    if (*got < length) in.ended = true;
    return 0;
}

GdkPixbuf *loadFile(FILE *file, GError **error) {
    const uint64_t cap = maxPixels();
    Codec ctx = newCodec(cap, error);
    if (!ctx) return nullptr;
    FileInput input{file};
    gemimg_set_stream(ctx.get(), readFile, &input);
    gemimg_info info;
    const int result = headerResult(gemimg_get_info(ctx.get(), &info), info, input.total, input.ended);
    if (!acceptHeader(result, info, cap, error)) return nullptr;
    // A whole-file load has one answer: a picture, or an error.
    Decoded decoded = decodePixbuf(ctx.get(), info, Progress{}, error);
    if (decoded.pixbuf != nullptr && !decoded.complete) {
        g_object_unref(decoded.pixbuf);
        return nullptr;
    }
    return decoded.pixbuf;
}

// Loading by increments.

struct Incremental {
    GdkPixbufModuleSizeFunc size = nullptr;
    Progress progress;
    uint64_t cap = kDefaultMaxPixels;
    Codec ctx;
    guint8 *bytes = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    gemimg_info info{};
    bool described = false;   // the header has arrived and is accepted
    bool unwanted = false;    // the size callback asked for no pixels
    GError *failure = nullptr; // the error an increment failed with

    Incremental() = default;
    Incremental(const Incremental &) = delete;
    Incremental &operator=(const Incremental &) = delete;
    ~Incremental() {
        g_free(bytes);
        if (failure != nullptr) g_error_free(failure);
    }
};

bool append(Incremental &c, const guchar *data, size_t length) {
    if (length > SIZE_MAX - c.length) return false;
    if (c.length + length > c.capacity) {
        size_t capacity = c.capacity < 4096 ? 4096 : c.capacity;
        while (capacity < c.length + length) capacity = capacity > SIZE_MAX / 2 ? c.length + length : 2 * capacity;
        auto *grown = static_cast<guint8 *>(g_try_realloc(c.bytes, capacity));
        if (grown == nullptr) return false;
        c.bytes = grown;
        c.capacity = capacity;
    }
    std::memcpy(c.bytes + c.length, data, length);
    c.length += length;
    return true;
}

// Looks at the header in what has arrived. True while it is incomplete or
// once it is accepted; false with the error set when the file is refused.
bool readHeaderSoFar(Incremental &c, bool atEnd, GError **error) {
    gemimg_set_buffer(c.ctx.get(), c.bytes, c.length);
    const int result = headerResult(gemimg_get_info(c.ctx.get(), &c.info), c.info, c.length, true);
    if (result == GEMIMG_ETRUNCATED && !atEnd) return true; // wait for the rest
    if (!acceptHeader(result, c.info, c.cap, error)) return false;
    c.described = true;
    if (c.size != nullptr) {
        int width = static_cast<int>(c.info.width);
        int height = static_cast<int>(c.info.height);
        c.size(&width, &height, c.progress.user);
        if (width <= 0 || height <= 0) {
            c.unwanted = true;
            g_free(c.bytes);
            c.bytes = nullptr;
            c.length = c.capacity = 0;
        }
    }
    return true;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError **error) {
    std::unique_ptr<Incremental> c(new (std::nothrow) Incremental);
    if (!c) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "GEM image: out of memory");
        return nullptr;
    }
    c->cap = maxPixels();
    c->ctx = newCodec(c->cap, error);
    if (!c->ctx) return nullptr;
    c->size = size;
    c->progress = Progress{prepared, updated, user};
    return c.release();
}

gboolean loadIncrement(gpointer context, const guchar *data, guint length, GError **error) {
    auto &c = *static_cast<Incremental *>(context);
    if (c.failure != nullptr) {
        if (error != nullptr) *error = g_error_copy(c.failure);
        return FALSE;
    }
    if (c.unwanted) return TRUE;
    GError *failure = nullptr;
    if (!append(c, data, length))
        g_set_error_literal(&failure, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "GEM image: out of memory");
    else if (!c.described)
        readHeaderSoFar(c, false, &failure);
    if (failure == nullptr) return TRUE;
    c.failure = failure;
    if (error != nullptr) *error = g_error_copy(failure);
    return FALSE;
}

gboolean stopLoad(gpointer context, GError **error) {
    std::unique_ptr<Incremental> c(static_cast<Incremental *>(context));
    if (c->failure != nullptr) {
        g_propagate_error(error, c->failure);
        c->failure = nullptr;
        return FALSE;
    }
    if (!c->described && !readHeaderSoFar(*c, true, error)) return FALSE;
    if (c->unwanted) return TRUE;
    gemimg_set_buffer(c->ctx.get(), c->bytes, c->length);
    gemimg_info info;
    if (!acceptHeader(gemimg_get_info(c->ctx.get(), &info), info, c->cap, error)) return FALSE;
    const Decoded decoded = decodePixbuf(c->ctx.get(), info, c->progress, error);
    // The prepared callback holds the pixbuf now, partial or not.
    if (decoded.pixbuf != nullptr) g_object_unref(decoded.pixbuf);
    return decoded.complete ? TRUE : FALSE;
}

// What gdk-pixbuf reads before it asks the module. Where content types come
// from shared-mime-info (gemimg.xml) these are not used; elsewhere they
// pick GEM files by the same header words.

struct PatternText {
    char prefix[24]{};
    char mask[24]{};
};

// Byte at a place in a pattern: a zero byte is matched through the mask.
constexpr void put(PatternText &p, size_t at, uint8_t value) {
    p.prefix[at] = value == 0 ? 'x' : static_cast<char>(value);
    p.mask[at] = value == 0 ? 'z' : ' ';
}

constexpr void putWord(PatternText &p, size_t at, uint16_t value) {
    put(p, at, static_cast<uint8_t>(value >> 8));
    put(p, at + 1, static_cast<uint8_t>(value));
}

// Version, header length and planes; the high byte of the pattern length
// is 0.
constexpr PatternText headerWords(uint16_t version, uint16_t words, uint16_t planes, size_t length) {
    PatternText p;
    for (size_t i = 0; i < length; ++i) {
        p.prefix[i] = 'x';
        p.mask[i] = 'x';
    }
    putWord(p, 0, version);
    putWord(p, 2, words);
    putWord(p, 4, planes);
    put(p, 6, 0);
    return p;
}

constexpr PatternText plain(uint16_t words, uint16_t planes) { return headerWords(1, words, planes, 7); }

// A four-letter tag at byte 16, after the header words.
constexpr PatternText tagged(uint16_t version, uint16_t words, uint16_t planes, const char (&tag)[5]) {
    PatternText p = headerWords(version, words, planes, 20);
    for (size_t i = 0; i < 4; ++i) put(p, 16 + i, static_cast<uint8_t>(tag[i]));
    return p;
}

// XIMG: the tag and colour model 0 (RGB) at byte 20.
constexpr PatternText ximg(uint16_t version, uint16_t words, uint16_t planes) {
    PatternText p = tagged(version, words, planes, "XIMG");
    for (size_t i = 20; i < 22; ++i) {
        p.prefix[i] = 'x';
        p.mask[i] = 'z';
    }
    return p;
}

// HyperPaint: 25 words, the word 0x0080 at byte 16, then the ST palette.
constexpr PatternText hyperPaint(uint16_t planes) {
    PatternText p = headerWords(1, 25, planes, 18);
    putWord(p, 16, 0x0080);
    return p;
}

constexpr std::array kTexts{
    ximg(1, 11, 1), ximg(1, 11, 2), ximg(1, 11, 4), ximg(1, 11, 8), ximg(1, 11, 16), ximg(1, 11, 24),
    ximg(1, 11, 32), ximg(1, 17, 1), ximg(1, 23, 2), ximg(1, 59, 4), ximg(1, 779, 8),
    ximg(2, 11, 1), ximg(2, 11, 2), ximg(2, 11, 4), ximg(2, 11, 8), ximg(2, 11, 16), ximg(2, 11, 24),
    ximg(2, 11, 32), ximg(2, 17, 1), ximg(2, 23, 2), ximg(2, 59, 4), ximg(2, 779, 8),
    tagged(1, 27, 1, "STTT"), tagged(1, 27, 2, "STTT"), tagged(1, 27, 4, "STTT"),
    tagged(3, 14, 15, "TIMG"), tagged(3, 14, 16, "TIMG"),
    hyperPaint(1), hyperPaint(2), hyperPaint(4),
    plain(8, 1), plain(8, 2), plain(8, 4), plain(8, 8),
    plain(9, 1), plain(9, 2), plain(9, 4), plain(9, 8),
};
constexpr size_t kTaggedPatterns = 27; // the XIMG, STTT and TIMG ones, first

template <size_t N>
constexpr std::array<GdkPixbufModulePattern, N + 1> patterns(const std::array<PatternText, N> &texts) {
    std::array<GdkPixbufModulePattern, N + 1> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = GdkPixbufModulePattern{const_cast<char *>(texts[i].prefix), const_cast<char *>(texts[i].mask),
                                        i < kTaggedPatterns ? 100 : 80};
    out[N] = GdkPixbufModulePattern{nullptr, nullptr, 0};
    return out;
}

constexpr auto kSignature = patterns(kTexts);
constexpr std::array<const char *, 2> kMimeTypes{"image/x-gem", nullptr};
constexpr std::array<const char *, 2> kExtensions{"img", nullptr};

} // namespace

// gdk-pixbuf reads these tables and never writes them.
extern "C" G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    info->name = const_cast<gchar *>("gem");
    info->signature = const_cast<GdkPixbufModulePattern *>(kSignature.data());
    info->description = const_cast<gchar *>("GEM raster image");
    info->mime_types = const_cast<gchar **>(kMimeTypes.data());
    info->extensions = const_cast<gchar **>(kExtensions.data());
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("MIT");
}

extern "C" G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
}
