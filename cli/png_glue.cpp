/*
 * Callbacks that turn libpng failures into fields of a PngState and hand control back to the
 * caller. A failed write stores its errno, then raises png_error; onError keeps the message and
 * jumps to the caller's setjmp. A failed malloc only sets a flag and returns null.
 */
#include "cli/png_glue.h"

#include <cerrno>
#include <cstdlib>

namespace cli::libpng {

void onError(png_structp png, png_const_charp message) {
    static_cast<PngState *>(lib().png_get_error_ptr(png))->error = message;
    lib().png_longjmp(png, 1);
    std::abort(); // png_longjmp does not return
}

void onWarning(png_structp, png_const_charp) {}

png_voidp onMalloc(png_structp png, png_alloc_size_t size) {
    void *p = std::malloc(size);
    if (p == nullptr) static_cast<PngState *>(lib().png_get_mem_ptr(png))->outOfMemory = true;
    return p;
}

void onFree(png_structp, png_voidp p) { std::free(p); }

void onWrite(png_structp png, png_bytep data, size_t length) {
    auto *state = static_cast<PngState *>(lib().png_get_io_ptr(png));
    if (length > 0 && std::fwrite(data, 1, length, state->file) != length) {
        // EIO stands in when errno is still 0, so writeError is nonzero after a short write.
        state->writeError = errno != 0 ? errno : EIO;
        lib().png_error(png, "write failed");
    }
}

void onFlush(png_structp) {}


// A refusal when libpng or zlib cannot be loaded.
Status pngAvailable(const std::string &name) {
    std::string why;
    if (pngLibrary(&why) != nullptr) return Status::success();
    return Status::failure(Error::refused, name, "PNG files need libpng, which cannot be loaded: " + why);
}

} // namespace cli::libpng
