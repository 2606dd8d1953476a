// gdk-pixbuf loader for GEM raster images, over <gemimg/codec.h>.
//
// Bytes go to the codec as they arrive (its fed input), which keeps only
// those of the row it is decoding; each row is decoded as soon as its bytes
// are there and reported in bands. The header is judged as soon as it has
// arrived, so that a file that is not a GEM image, or a picture beyond the
// pixel cap, fails at once. The pixbuf is made when the first row has been
// decoded, never from the header's word alone, and bytes after the last row
// are dropped. Where the size callback asks for a smaller picture, rows are
// scaled down as they are decoded (each pixel the mean of the area it
// covers), so only the smaller picture is ever held. Every kind comes out as
// 8-bit RGB. A file that ends (or breaks) inside the picture gives the rows
// it held, white below them, and an error; one with no whole row gives no
// picture.
//
// Only fill_vtable and fill_info are exported; nothing here throws and
// nothing is kept between calls but what a load context holds.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "area_scaler.h"
#include "gem_signatures.h"
#include "gemimg/codec.h"

namespace {

using gemimg_integrations::Axis;
using gemimg_integrations::Scaler;
using gemimg_integrations::finishScaledWhite;
using gemimg_integrations::scaleRow;
using gemimg_integrations::startScaler;

// Pictures above this many pixels are refused before anything is allocated
// for them: 1 GiB of RGBA. GEMIMG_PIXBUF_MAX_PIXELS sets another cap.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
constexpr const char *kMaxPixelsVariable = "GEMIMG_PIXBUF_MAX_PIXELS";

// Rows are reported to the area-updated callback in bands of about this
// many bytes.
constexpr size_t kBandBytes = 64 * 1024;

// A whole-file load reads the file in pieces of this many bytes.
constexpr size_t kReadBytes = 64 * 1024;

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

GdkPixbufError errorCode(int result) {
    switch (result) {
    case GEMIMG_EUNSUPPORTED: return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case GEMIMG_ELIMITS:
    case GEMIMG_ENOMEM: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case GEMIMG_EIO: return GDK_PIXBUF_ERROR_FAILED;
    default: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    }
}

void setOutOfMemory(GError **error) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "GEM image: out of memory");
}

void setCodecError(GError **error, int result) {
    g_set_error(error, GDK_PIXBUF_ERROR, errorCode(result), "GEM image: %s", gemimg_strerror(result));
}

// True for a header the loader goes on with; otherwise the error is set:
// the codec's message, and for a picture beyond the cap its size and the cap.
bool acceptHeader(int result, const gemimg_info &info, uint64_t cap, GError **error) {
    if (result == GEMIMG_ELIMITS) {
        g_set_error(error, GDK_PIXBUF_ERROR, errorCode(result),
                    "GEM image: %s (%" G_GUINT32_FORMAT " x %" G_GUINT32_FORMAT
                    " pixels, more than the %" G_GUINT64_FORMAT " this loader accepts)",
                    gemimg_strerror(result), info.width, info.height, cap);
        return false;
    }
    if (result != GEMIMG_OK) {
        setCodecError(error, result);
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

void setResolution(GdkPixbuf *pixbuf, const gemimg_info &info) {
    char text[16];
    g_snprintf(text, sizeof text, "%" G_GUINT32_FORMAT, info.x_dpi);
    gdk_pixbuf_set_option(pixbuf, "x-dpi", text);
    g_snprintf(text, sizeof text, "%" G_GUINT32_FORMAT, info.y_dpi);
    gdk_pixbuf_set_option(pixbuf, "y-dpi", text);
}

void freePixels(guchar *pixels, gpointer) { g_free(pixels); }

// An RGB pixbuf whose pixels start as zeros: pages of a big one are only
// taken from the system as rows are stored in them.
GdkPixbuf *newPixbuf(uint32_t width, uint32_t height) {
    const size_t stride = (size_t{3} * width + 3) & ~size_t{3};
    if (stride > G_MAXINT || height > G_MAXINT / stride) return nullptr;
    auto *pixels = static_cast<guchar *>(g_try_malloc0_n(height, stride));
    if (pixels == nullptr) return nullptr;
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width),
                                                 static_cast<int>(height), static_cast<int>(stride), freePixels,
                                                 nullptr);
    if (pixbuf == nullptr) g_free(pixels);
    return pixbuf;
}

struct Progress {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer user = nullptr;
};

enum class Stage : uint8_t {
    header,   // waiting for the whole header
    rows,     // decoding rows
    done,     // every row is in the pixbuf
    unwanted, // the size callback asked for no pixels
};

// One load, by increments or of a whole file.
struct Load {
    Progress progress;
    uint64_t cap = kDefaultMaxPixels;
    Codec ctx;
    gemimg_info info{};
    Stage stage = Stage::header;
    uint32_t width = 0; // of the pixbuf: the picture's, or smaller as the size callback asked
    uint32_t height = 0;
    guchar *row = nullptr; // one decoded row of the picture
    Scaler scaler;
    bool scaled = false;
    GdkPixbuf *pixbuf = nullptr; // made at the first row
    uint32_t stored = 0;         // pixbuf rows that hold their pixels
    uint32_t reported = 0;       // pixbuf rows reported as updated
    GError *failure = nullptr;   // the error an increment failed with

    Load() = default;
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;
    ~Load() {
        g_free(row);
        if (pixbuf != nullptr) g_object_unref(pixbuf);
        if (failure != nullptr) g_error_free(failure);
    }
};

std::unique_ptr<Load> newLoad(const Progress &progress, GError **error) {
    std::unique_ptr<Load> load(new (std::nothrow) Load);
    if (load) load->ctx.reset(gemimg_ctx_new());
    if (!load || !load->ctx || gemimg_set_feed(load->ctx.get()) != GEMIMG_OK) {
        setOutOfMemory(error);
        return nullptr;
    }
    load->progress = progress;
    load->cap = maxPixels();
    gemimg_set_limits(load->ctx.get(), 0, 0, load->cap);
    return load;
}

size_t strideOf(const Load &l) { return static_cast<size_t>(gdk_pixbuf_get_rowstride(l.pixbuf)); }

void reportRows(Load &l, bool all) {
    const size_t rowBytes = size_t{3} * l.width;
    const uint32_t band = rowBytes >= kBandBytes ? 1 : static_cast<uint32_t>(kBandBytes / rowBytes);
    const uint32_t end = all ? l.height : l.stored;
    if (end == l.reported || (!all && end - l.reported < band)) return;
    if (l.progress.updated != nullptr)
        l.progress.updated(l.pixbuf, 0, static_cast<int>(l.reported), static_cast<int>(l.width),
                           static_cast<int>(end - l.reported), l.progress.user);
    l.reported = end;
}

// The header has come: asks for the size, sets up the decoding. False with
// the error set when the load cannot go on.
bool startRows(Load &l, GError **error) {
    int width = static_cast<int>(l.info.width);
    int height = static_cast<int>(l.info.height);
    if (l.progress.size != nullptr) {
        l.progress.size(&width, &height, l.progress.user);
        if (width <= 0 || height <= 0) {
            l.stage = Stage::unwanted;
            l.ctx.reset();
            return true;
        }
    }
    // Only smaller pictures are made here; gdk-pixbuf scales up what is asked
    // larger in either direction.
    l.scaled = static_cast<uint32_t>(width) <= l.info.width && static_cast<uint32_t>(height) <= l.info.height &&
               (static_cast<uint32_t>(width) != l.info.width || static_cast<uint32_t>(height) != l.info.height);
    l.width = l.scaled ? static_cast<uint32_t>(width) : l.info.width;
    l.height = l.scaled ? static_cast<uint32_t>(height) : l.info.height;
    if (const int result = gemimg_decode_start(l.ctx.get(), GEMIMG_FMT_RGB8); result != GEMIMG_OK) {
        setCodecError(error, result);
        return false;
    }
    l.row = static_cast<guchar *>(g_try_malloc_n(l.info.width, 3));
    if (l.row == nullptr ||
        (l.scaled && !startScaler(l.scaler, Axis{l.info.width, l.width}, Axis{l.info.height, l.height}))) {
        setOutOfMemory(error);
        return false;
    }
    l.stage = Stage::rows;
    return true;
}

// The decoded row in l.row into the pixbuf, which is made for the first.
bool storeRow(Load &l, GError **error) {
    if (l.pixbuf == nullptr) {
        l.pixbuf = newPixbuf(l.width, l.height);
        if (l.pixbuf == nullptr) {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "GEM image: not enough memory for %" G_GUINT32_FORMAT " x %" G_GUINT32_FORMAT " pixels",
                        l.width, l.height);
            return false;
        }
        setResolution(l.pixbuf, l.info);
        if (l.progress.prepared != nullptr) l.progress.prepared(l.pixbuf, nullptr, l.progress.user);
    }
    guchar *pixels = gdk_pixbuf_get_pixels(l.pixbuf);
    if (l.scaled) {
        scaleRow(l.scaler, l.row, pixels, strideOf(l));
        l.stored = l.scaler.made;
    } else {
        std::memcpy(pixels + l.stored * strideOf(l), l.row, size_t{3} * l.width);
        ++l.stored;
    }
    reportRows(l, false);
    return true;
}

// The rows the input ended or broke in: white from there down, and the error
// says how many rows the file held. No picture where it held none.
void finishPartial(Load &l, int result, GError **error) {
    const uint32_t rows = gemimg_rows_decoded(l.ctx.get());
    if (l.pixbuf != nullptr) {
        guchar *pixels = gdk_pixbuf_get_pixels(l.pixbuf);
        const size_t stride = strideOf(l);
        if (l.scaled) {
            finishScaledWhite(l.scaler, pixels, stride);
            l.stored = l.scaler.made;
        }
        for (uint32_t y = l.stored; y < l.height; ++y) std::memset(pixels + y * stride, 0xFF, size_t{3} * l.width);
        l.stored = l.height;
        reportRows(l, true);
    }
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "GEM image: %s (%" G_GUINT32_FORMAT " of %" G_GUINT32_FORMAT " rows)", gemimg_strerror(result), rows,
                l.info.height);
}

// Goes as far as the bytes fed so far take the load. False with the error
// set when it fails.
bool advance(Load &l, GError **error) {
    if (l.stage == Stage::header) {
        const int result = gemimg_get_info(l.ctx.get(), &l.info);
        if (result == GEMIMG_EAGAIN) return true;
        if (!acceptHeader(result, l.info, l.cap, error) || !startRows(l, error)) return false;
    }
    while (l.stage == Stage::rows) {
        const int result = gemimg_decode_row(l.ctx.get(), l.row, size_t{3} * l.info.width);
        if (result == GEMIMG_EAGAIN) return true;
        if (result == GEMIMG_EOI) {
            reportRows(l, true);
            l.stage = Stage::done;
            l.ctx.reset(); // and with it what the codec held
            g_free(l.row);
            l.row = nullptr;
        } else if (result != GEMIMG_OK) {
            finishPartial(l, result, error);
            return false;
        } else if (!storeRow(l, error)) {
            return false;
        }
    }
    return true;
}

// Hands bytes to the load and goes on with it.
bool feedLoad(Load &l, const guchar *data, size_t length, GError **error) {
    if (l.stage == Stage::done || l.stage == Stage::unwanted) return true; // bytes after the picture
    if (gemimg_feed(l.ctx.get(), data, length) != GEMIMG_OK) {
        setOutOfMemory(error);
        return false;
    }
    return advance(l, error);
}

// The input has ended.
bool endLoad(Load &l, GError **error) {
    if (l.stage == Stage::done || l.stage == Stage::unwanted) return true;
    gemimg_feed_end(l.ctx.get());
    // With the end fed the codec gives every answer at once.
    return advance(l, error);
}

// Whole files.

GdkPixbuf *loadFile(FILE *file, GError **error) {
    std::unique_ptr<Load> load = newLoad(Progress{}, error);
    if (!load) return nullptr;
    auto *buffer = static_cast<guchar *>(g_try_malloc(kReadBytes));
    if (buffer == nullptr) {
        setOutOfMemory(error);
        return nullptr;
    }
    bool ok = true;
    while (ok && load->stage != Stage::done) {
        const size_t got = std::fread(buffer, 1, kReadBytes, file);
        if (got > 0) ok = feedLoad(*load, buffer, got, error);
        if (!ok || got == kReadBytes) continue;
        if (std::ferror(file)) {
            setCodecError(error, GEMIMG_EIO);
            ok = false;
        } else {
            ok = endLoad(*load, error);
            break;
        }
    }
    g_free(buffer);
    // A whole-file load has one answer: a picture, or an error.
    if (!ok) return nullptr;
    GdkPixbuf *pixbuf = load->pixbuf;
    load->pixbuf = nullptr;
    return pixbuf;
}

// Loading by increments.

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError **error) {
    return newLoad(Progress{size, prepared, updated, user}, error).release();
}

gboolean loadIncrement(gpointer context, const guchar *data, guint length, GError **error) {
    auto &l = *static_cast<Load *>(context);
    if (l.failure == nullptr && feedLoad(l, data, length, &l.failure)) return TRUE;
    if (error != nullptr) *error = g_error_copy(l.failure);
    return FALSE;
}

gboolean stopLoad(gpointer context, GError **error) {
    std::unique_ptr<Load> l(static_cast<Load *>(context));
    if (l->failure != nullptr) {
        g_propagate_error(error, l->failure);
        l->failure = nullptr;
        return FALSE;
    }
    // The prepared callback holds the pixbuf, partial or not.
    return endLoad(*l, error) ? TRUE : FALSE;
}

// What gdk-pixbuf reads before it asks the module. Where content types come
// from shared-mime-info (gemimg.xml) these are not used; elsewhere they
// pick GEM files by the same header words. gdk-pixbuf matches fixed
// patterns only, so these are the kinds gemimg_probe reads, written out;
// the tests hold them to the probe (they claim nothing the probe calls no
// GEM image), and begin_load's header read says what a claimed file is.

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

constexpr PatternText textOf(const gemimg_integrations::HeaderSignature &s) {
    using gemimg_integrations::SignatureKind;
    switch (s.kind) {
    case SignatureKind::ximg: return ximg(s.version, s.words, s.planes);
    case SignatureKind::sttt: return tagged(s.version, s.words, s.planes, "STTT");
    case SignatureKind::timg: return tagged(s.version, s.words, s.planes, "TIMG");
    case SignatureKind::hyperPaint: return hyperPaint(s.planes);
    case SignatureKind::plain: break;
    }
    return plain(s.words, s.planes);
}

template <size_t... I>
constexpr auto textsOf(std::index_sequence<I...>) {
    return std::array{textOf(gemimg_integrations::kHeaderSignatures[I])...};
}

constexpr auto kTexts = textsOf(std::make_index_sequence<gemimg_integrations::kHeaderSignatures.size()>());

template <size_t N>
constexpr std::array<GdkPixbufModulePattern, N + 1> patterns(const std::array<PatternText, N> &texts) {
    std::array<GdkPixbufModulePattern, N + 1> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = GdkPixbufModulePattern{const_cast<char *>(texts[i].prefix), const_cast<char *>(texts[i].mask),
                                        isTagged(gemimg_integrations::kHeaderSignatures[i]) ? 100 : 80};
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
