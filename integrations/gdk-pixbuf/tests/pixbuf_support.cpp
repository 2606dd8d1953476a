/*
 * Copies a pixbuf's pixels into packed RGB bytes that tests can hash or compare, and turns the
 * build's child settings into a command prefix.
 */
#include "pixbuf_support.h"

namespace pixbuf_testing {

Bytes pixbufRgb(GdkPixbuf *pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
    Bytes out;
    out.reserve(size_t{3} * width * height);
    // Rows start stride bytes apart, so row padding and a fourth channel stay out.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) out.push_back(pixels[y * stride + size_t(x) * channels + c]);
    return out;
}

std::string childEnvironment() {
    const std::string settings = GEMIMG_CHILD_ENV;
    return settings.empty() ? std::string() : "env " + settings + " ";
}

} // namespace pixbuf_testing
