#include "cli/quantize.h"

#include <libimagequant.h>
#include <memory>

namespace cli {
namespace {

struct FreeAttr {
    void operator()(liq_attr *a) const { liq_attr_destroy(a); }
};
struct FreeImage {
    void operator()(liq_image *i) const { liq_image_destroy(i); }
};
struct FreeResult {
    void operator()(liq_result *r) const { liq_result_destroy(r); }
};

toolkit::Status failed(const std::string &name, liq_error e) {
    if (e == LIQ_OUT_OF_MEMORY) return toolkit::Status::failure(toolkit::Error::memory, name, "not enough memory to reduce the colours");
    return toolkit::Status::failure(toolkit::Error::refused, name, "the colours cannot be reduced (libimagequant error " +
                                                                   std::to_string(static_cast<int>(e)) + ")");
}

} // namespace

toolkit::Status quantize(const std::vector<uint8_t> &rgb, int32_t width, int32_t height, uint32_t maxColours,
                         bool dither, IndexedPicture &out, const std::string &name) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> rgba(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        rgba[4 * i] = rgb[3 * i];
        rgba[4 * i + 1] = rgb[3 * i + 1];
        rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    std::unique_ptr<liq_attr, FreeAttr> attr(liq_attr_create());
    if (!attr) return failed(name, LIQ_OUT_OF_MEMORY);
    if (liq_error e = liq_set_max_colors(attr.get(), static_cast<int>(maxColours)); e != LIQ_OK) return failed(name, e);
    std::unique_ptr<liq_image, FreeImage> image(liq_image_create_rgba(attr.get(), rgba.data(), width, height, 0));
    if (!image) return failed(name, LIQ_OUT_OF_MEMORY);
    liq_result *raw = nullptr;
    if (liq_error e = liq_image_quantize(image.get(), attr.get(), &raw); e != LIQ_OK) return failed(name, e);
    std::unique_ptr<liq_result, FreeResult> result(raw);
    // Floyd-Steinberg at full strength, or none.
    if (liq_error e = liq_set_dithering_level(result.get(), dither ? 1.0f : 0.0f); e != LIQ_OK) return failed(name, e);
    out.width = width;
    out.height = height;
    out.indexes.assign(pixels, 0);
    if (liq_error e = liq_write_remapped_image(result.get(), image.get(), out.indexes.data(), pixels); e != LIQ_OK)
        return failed(name, e);
    const liq_palette *palette = liq_get_palette(result.get());
    out.palette.clear();
    for (unsigned i = 0; i < palette->count; ++i)
        out.palette.push_back({palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
    return toolkit::Status::success();
}

} // namespace cli
