// One load in a process of its own, so that a test can take the peak of its
// memory from wait4:
//
//   pixbuf_peak feed FILE MIB   the file through GdkPixbufLoader in writes of
//                               64 KiB, then MIB MiB of zeros after it
//   pixbuf_peak file FILE       gdk_pixbuf_new_from_file
//   pixbuf_peak size FILE W H   gdk_pixbuf_new_from_file_at_size
//
// Prints the pixbuf's width and height, or "none", then the error if any;
// exits 0 unless the arguments are wrong. The loader cache comes from the
// environment.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kWrite = 64 * 1024;

GdkPixbuf *feed(const char *path, long mib, GError **error) {
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("gem", error);
    if (loader == nullptr) return nullptr;
    std::vector<guchar> buffer(kWrite);
    FILE *file = std::fopen(path, "rb");
    bool ok = file != nullptr;
    while (ok) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got == 0) break;
        ok = gdk_pixbuf_loader_write(loader, buffer.data(), got, error);
    }
    if (file != nullptr) std::fclose(file);
    std::memset(buffer.data(), 0, buffer.size());
    for (long i = 0; ok && i < mib * 16; ++i) ok = gdk_pixbuf_loader_write(loader, buffer.data(), buffer.size(), error);
    if (ok) gdk_pixbuf_loader_close(loader, error);
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    GError *error = nullptr;
    GdkPixbuf *pixbuf = nullptr;
    if (mode == "feed" && argc == 4) {
        pixbuf = feed(argv[2], std::atol(argv[3]), &error);
    } else if (mode == "file" && argc == 3) {
        pixbuf = gdk_pixbuf_new_from_file(argv[2], &error);
    } else if (mode == "size" && argc == 5) {
        pixbuf = gdk_pixbuf_new_from_file_at_size(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), &error);
    } else {
        std::fprintf(stderr, "usage: pixbuf_peak feed FILE MIB | file FILE | size FILE W H\n");
        return 2;
    }
    if (pixbuf != nullptr) {
        std::printf("%d %d\n", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
        g_object_unref(pixbuf);
    } else {
        std::printf("none\n");
    }
    if (error != nullptr) {
        std::printf("%s\n", error->message);
        g_error_free(error);
    }
    return 0;
}
