// libFuzzer target: the gdk-pixbuf loader's increments against the codec.
//
// Input: a byte of settings, two bytes of a size request, four bytes of
// write lengths, then a file. The loader (its code linked in, driven through
// the vtable it fills, as gdk-pixbuf drives it) is given the file in writes
// of 1 + the next length byte, in turn, then stopped. Its answer must be the
// codec's over the whole file in memory: the header refused alike; no
// picture where no row is whole; otherwise the codec's picture (white below
// the rows a cut file held), or for a smaller size asked for, within
// rounding of its area means; every row reported once, in order; a picture
// or an error, never a crash, a leak or a read outside a buffer.
//
// Settings, bits 0-1: no size callback; the size as it stands; half the size;
// the request's bytes (1 + each modulo the side); bit 2, with a size
// callback: ask for no pixels.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area_means.h"
#include "gemimg/codec.h"

extern "C" void fill_vtable(GdkPixbufModule *module);

namespace {

// Pictures stay small enough for many runs a second.
constexpr uint64_t kMaxPixels = 1 << 20;
constexpr size_t kSettingsBytes = 7;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_pixbuf: %s\n", what.c_str());
    std::abort();
}

struct Run {
    uint8_t mode = 0;
    uint8_t request[2] = {};
    int askedWidth = 0; // what the size callback answered
    int askedHeight = 0;
    int sizeCalls = 0;
    GdkPixbuf *pixbuf = nullptr; // from the prepared callback
    int prepared = 0;
    int nextRow = 0; // rows reported so far
};

void onSize(gint *width, gint *height, gpointer user) {
    auto &r = *static_cast<Run *>(user);
    ++r.sizeCalls;
    switch (r.mode & 3) {
    case 2:
        *width = *width / 2;
        *height = *height / 2;
        break;
    case 3:
        *width = 1 + r.request[0] % *width;
        *height = 1 + r.request[1] % *height;
        break;
    default: break;
    }
    if (r.mode & 4) *width = *height = 0;
    r.askedWidth = *width;
    r.askedHeight = *height;
}

void onPrepared(GdkPixbuf *pixbuf, GdkPixbufAnimation *, gpointer user) {
    auto &r = *static_cast<Run *>(user);
    ++r.prepared;
    if (r.pixbuf == nullptr) r.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
}

void onUpdated(GdkPixbuf *pixbuf, int x, int y, int width, int height, gpointer user) {
    auto &r = *static_cast<Run *>(user);
    if (pixbuf != r.pixbuf || x != 0 || width != gdk_pixbuf_get_width(pixbuf) || y != r.nextRow || height <= 0 ||
        y + height > gdk_pixbuf_get_height(pixbuf))
        fail("rows reported out of order");
    r.nextRow = y + height;
}

struct Codec {
    int header = 0; // get_info
    int result = 0; // of the decoding
    gemimg_info info{};
    uint32_t rows = 0;
    std::vector<uint8_t> rgb;
};

Codec decode(const uint8_t *data, size_t size) {
    Codec c;
    gemimg_ctx *ctx = gemimg_ctx_new();
    if (ctx == nullptr) fail("no memory for a context");
    gemimg_set_limits(ctx, 0, 0, kMaxPixels);
    gemimg_set_buffer(ctx, data, size);
    c.header = gemimg_get_info(ctx, &c.info);
    size_t bytes = 0;
    if (c.header == GEMIMG_OK && c.info.width != 0 && c.info.height != 0 &&
        gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &bytes) == GEMIMG_OK) {
        c.rgb.resize(bytes);
        c.result = gemimg_decode_image(ctx, c.rgb.data(), bytes, GEMIMG_FMT_RGB8);
        c.rows = gemimg_rows_decoded(ctx);
    }
    gemimg_ctx_free(ctx);
    return c;
}

std::vector<uint8_t> rgbOf(GdkPixbuf *pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<uint8_t> out;
    for (int y = 0; y < height; ++y) out.insert(out.end(), pixels + y * stride, pixels + y * stride + 3 * width);
    return out;
}

void check(const uint8_t *data, size_t size) {
    if (size < kSettingsBytes) return;
    Run run;
    run.mode = data[0];
    run.request[0] = data[1];
    run.request[1] = data[2];
    const uint8_t *lengths = data + 3;
    const uint8_t *file = data + kSettingsBytes;
    const size_t fileSize = size - kSettingsBytes;

    GdkPixbufModule module{};
    fill_vtable(&module);
    GError *error = nullptr;
    gpointer context = module.begin_load((run.mode & 3) != 0 ? onSize : nullptr, onPrepared, onUpdated, &run, &error);
    if (context == nullptr) fail("begin_load failed");
    bool written = true;
    for (size_t at = 0, k = 0; at < fileSize && written; ++k) {
        const size_t n = std::min<size_t>(1 + lengths[k % 4], fileSize - at);
        written = module.load_increment(context, file + at, static_cast<guint>(n), &error);
        if (!written && error == nullptr) fail("a write failed without an error");
        at += n;
    }
    const bool stopped = module.stop_load(context, written ? &error : nullptr);
    if (written && !stopped && error == nullptr) fail("stop failed without an error");
    const bool loaded = written && stopped;
    if (!loaded && error == nullptr) fail("no error");
    if (loaded && error != nullptr) fail("an error from a load that succeeded");

    const Codec codec = decode(file, fileSize);
    const bool headerOk = codec.header == GEMIMG_OK && codec.info.width != 0 && codec.info.height != 0;
    if (!headerOk) {
        if (loaded || run.prepared != 0) fail("a header the codec refuses gave a picture");
    } else if (run.sizeCalls > 0 && (run.askedWidth <= 0 || run.askedHeight <= 0)) {
        if (!loaded || run.prepared != 0) fail("asked for no pixels, yet a picture or an error");
    } else if (codec.rows == 0) {
        if (loaded || run.prepared != 0) fail("a picture without a whole row");
    } else {
        if (loaded != (codec.result == GEMIMG_OK)) fail("the loader and the codec disagree on the end");
        if (run.prepared != 1 || run.pixbuf == nullptr) fail("no picture, or more than one");
        const int width = gdk_pixbuf_get_width(run.pixbuf), height = gdk_pixbuf_get_height(run.pixbuf);
        if (run.nextRow != height) fail("not every row reported");
        const int w = static_cast<int>(codec.info.width), h = static_cast<int>(codec.info.height);
        const bool smaller = run.sizeCalls == 1 && run.askedWidth <= w && run.askedHeight <= h &&
                             (run.askedWidth != w || run.askedHeight != h);
        const std::vector<uint8_t> got = rgbOf(run.pixbuf);
        if (!smaller) {
            if (width != w || height != h) fail("the picture's size");
            if (got != codec.rgb) fail("pixels other than the codec's");
        } else {
            if (width != run.askedWidth || height != run.askedHeight) fail("not the size asked for");
            const std::vector<double> want = pixbuf_testing::areaMeans(codec.rgb, w, h, width, height);
            for (size_t i = 0; i < got.size(); ++i)
                if (std::fabs(got[i] - want[i]) > 0.5 + 1e-6) fail("a scaled pixel off its area mean");
        }
    }
    if (error != nullptr) g_error_free(error);
    if (run.pixbuf != nullptr) g_object_unref(run.pixbuf);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_setenv("GEMIMG_PIXBUF_MAX_PIXELS", std::to_string(kMaxPixels).c_str(), TRUE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check(data, size);
    return 0;
}
