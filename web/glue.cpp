// What the page needs beside <gemimg/codec.h>: where gemimg_info keeps its
// fields, read through a table so that a change to the struct reaches the
// page with the next build; and the bytes the heap has handed out, which
// the tests compare before and after a decode.

#include <malloc.h>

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

// Bytes of the heap in use, allocator overhead included.
GEMIMG_API uint32_t gemimg_web_heap_used(void) { return static_cast<uint32_t>(mallinfo().uordblks); }

}
