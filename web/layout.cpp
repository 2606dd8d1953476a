// The one thing the page cannot learn from <gemimg/codec.h> at run time:
// where gemimg_info keeps its fields. The page reads them through this
// table, so a change to the struct reaches it with the next build.

#include <cstddef>
#include <cstdint>

#include "gemimg/codec.h"

namespace {

// The table's order; the page reads the same order.
constexpr uint32_t kLayout[] = {
    sizeof(gemimg_info),
    offsetof(gemimg_info, width),
    offsetof(gemimg_info, height),
    offsetof(gemimg_info, planes),
    offsetof(gemimg_info, kind),
    offsetof(gemimg_info, bits_per_pixel),
    offsetof(gemimg_info, palette_size),
    offsetof(gemimg_info, palette),
    offsetof(gemimg_info, x_dpi),
    offsetof(gemimg_info, y_dpi),
    offsetof(gemimg_info, version),
    offsetof(gemimg_info, header_words),
    offsetof(gemimg_info, pattern_length),
    offsetof(gemimg_info, pixel_width),
    offsetof(gemimg_info, pixel_height),
};

} // namespace

extern "C" {

// The number of entries of the table, and the table itself.
GEMIMG_API uint32_t gemimg_web_layout_size(void) { return sizeof kLayout / sizeof kLayout[0]; }
GEMIMG_API const uint32_t *gemimg_web_layout(void) { return kLayout; }

}
