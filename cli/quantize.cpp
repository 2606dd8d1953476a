/*
 * Turns an RGB picture into palette indexes and a palette by calling libimagequant through
 * function pointers found at run time. quantize has loadLiq fill a Liq table, then works through
 * it in a fixed order: attributes, image, result, remapped indexes, palette, each step needing the
 * ones before. Unique pointers free the library's objects on every return, and failed turns its
 * error codes into a Status.
 */
#include "cli/quantize.h"

#include "cli/imagequant.h"
#include "cli/shared_library.h"

#include <cstddef>
#include <memory>

// Where libimagequant's own header is installed, the declarations the
// command loads the library with must agree with it.
#if __has_include(<libimagequant.h>)
#include <libimagequant.h>
static_assert(LIQ_OK == cli::imagequant::kOk && LIQ_OUT_OF_MEMORY == cli::imagequant::kOutOfMemory);
static_assert(sizeof(liq_error) == sizeof(cli::imagequant::Error));
// quantize reads the palette through the local declaration, so a different size or offset would
// make it read the wrong bytes.
static_assert(sizeof(liq_palette) == sizeof(cli::imagequant::Palette) &&
              offsetof(liq_palette, entries) == offsetof(cli::imagequant::Palette, entries) &&
              sizeof(liq_color) == sizeof(cli::imagequant::Colour));
#endif

namespace cli {
namespace {

// libimagequant, with its OpenMP run-time, is loaded the first time colours
// are reduced: most conversions never need it, and linking it would cost
// every start of the command its loading. The loader keeps it once loaded,
// so later reductions find it at once.
constexpr const char *kLibrary = "libimagequant.so.0";

namespace iq = imagequant;

struct Liq {
    iq::AttrCreate attrCreate;
    iq::AttrDestroy attrDestroy;
    iq::SetMaxColors setMaxColors;
    iq::ImageCreateRgba imageCreateRgba;
    iq::ImageDestroy imageDestroy;
    iq::ImageQuantize imageQuantize;
    iq::ResultDestroy resultDestroy;
    iq::SetDitheringLevel setDitheringLevel;
    iq::WriteRemappedImage writeRemappedImage;
    iq::GetPalette getPalette;
};

// The library's functions, or false with the loader's reason in why.
bool loadLiq(Liq &liq, std::string &why) {
    // On success the library stays open, since the pointers in liq are only good while it is
    // loaded.
    void *library = openLibrary(kLibrary, why);
    if (library == nullptr) return false;
    // The chain stops at the first name that does not bind, so after false the table may be partly
    // filled and must not be used.
    if (bind(library, "liq_attr_create", liq.attrCreate) && bind(library, "liq_attr_destroy", liq.attrDestroy) &&
        bind(library, "liq_set_max_colors", liq.setMaxColors) &&
        bind(library, "liq_image_create_rgba", liq.imageCreateRgba) &&
        bind(library, "liq_image_destroy", liq.imageDestroy) &&
        bind(library, "liq_image_quantize", liq.imageQuantize) &&
        bind(library, "liq_result_destroy", liq.resultDestroy) &&
        bind(library, "liq_set_dithering_level", liq.setDitheringLevel) &&
        bind(library, "liq_write_remapped_image", liq.writeRemappedImage) &&
        bind(library, "liq_get_palette", liq.getPalette))
        return true;
    why = std::string(kLibrary) + " lacks a function gemimg needs";
    closeLibrary(library);
    return false;
}

// Running out of memory gets its own error kind; any other code is reported as a refusal with its
// number in the text.
Status failed(const std::string &name, iq::Error e) {
    if (e == iq::kOutOfMemory) return Status::failure(Error::memory, name, "not enough memory to reduce the colours");
    return Status::failure(Error::refused, name, "the colours cannot be reduced (libimagequant error " +
                                                                   std::to_string(e) + ")");
}

} // namespace

Status quantize(const std::vector<uint8_t> &rgb, int32_t width, int32_t height, uint32_t maxColours,
                         bool dither, IndexedPicture &out, const std::string &name) {
    Liq liq{};
    if (std::string why; !loadLiq(liq, why))
        return Status::failure(Error::refused, name,
                                        "reducing the colours needs libimagequant, which cannot be loaded (" + why +
                                            "); install it: apt-get install libimagequant0");
    // The deleters hold liq by reference, so it is declared before them and outlives the pointers
    // that use them.
    const auto freeAttr = [&liq](iq::Attr *a) { liq.attrDestroy(a); };
    const auto freeImage = [&liq](iq::Image *i) { liq.imageDestroy(i); };
    const auto freeResult = [&liq](iq::Result *r) { liq.resultDestroy(r); };

    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, too much for int32_t.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> rgba(pixels * 4);
    // Pixel 2 goes from rgb bytes 6 to 8 to rgba bytes 8 to 11, with alpha 255 for opaque. rgb
    // must hold at least 3 bytes for each pixel.
    for (size_t i = 0; i < pixels; ++i) {
        rgba[4 * i] = rgb[3 * i];
        rgba[4 * i + 1] = rgb[3 * i + 1];
        rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    std::unique_ptr<iq::Attr, decltype(freeAttr)> attr(liq.attrCreate(), freeAttr);
    if (!attr) return failed(name, iq::kOutOfMemory);
    if (iq::Error e = liq.setMaxColors(attr.get(), static_cast<int>(maxColours)); e != iq::kOk) return failed(name, e);
    // The image may go on using rgba's memory instead of a copy, so rgba is declared earlier and
    // is destroyed after it.
    std::unique_ptr<iq::Image, decltype(freeImage)> image(
        liq.imageCreateRgba(attr.get(), rgba.data(), width, height, 0), freeImage);
    if (!image) return failed(name, iq::kOutOfMemory);
    // raw gets an owner only once the call has reported success.
    iq::Result *raw = nullptr;
    if (iq::Error e = liq.imageQuantize(image.get(), attr.get(), &raw); e != iq::kOk) return failed(name, e);
    std::unique_ptr<iq::Result, decltype(freeResult)> result(raw, freeResult);
    // Floyd-Steinberg at full strength, or none.
    if (iq::Error e = liq.setDitheringLevel(result.get(), dither ? 1.0f : 0.0f); e != iq::kOk) return failed(name, e);
    // Until here a failure leaves out as the caller passed it.
    out.width = width;
    out.height = height;
    out.indexes.assign(pixels, 0);
    // One byte a pixel is enough, as at most 256 colours give indexes 0 to 255.
    if (iq::Error e = liq.writeRemappedImage(result.get(), image.get(), out.indexes.data(), pixels); e != iq::kOk)
        return failed(name, e);
    // The palette belongs to result, so its colours are copied out before result is freed. It may
    // have fewer entries than maxColours.
    const iq::Palette *palette = liq.getPalette(result.get());
    out.palette.clear();
    for (unsigned i = 0; i < palette->count; ++i)
        out.palette.push_back({palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
    return Status::success();
}

} // namespace cli
