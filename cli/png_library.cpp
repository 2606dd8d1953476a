/*
 * Opens libpng and zlib at run time and fills one table with the addresses of their functions.
 * pngLibrary() runs load() a single time and gives every caller the same result; load() opens both
 * libraries and lets bindAll() look up each listed name. A failure on the way closes what was
 * opened and leaves ok false with the reason in why.
 */
#include "cli/png_library.h"

#include "cli/shared_library.h"

namespace cli {
namespace {

struct Loaded {
    PngLibrary functions{};
    bool ok = false;
    std::string why;
};

bool bindAll(void *png, void *z, PngLibrary &f, std::string &missing) {
#define GEMIMG_BIND_FROM(library, name)                                                                            \
    if (!bind(library, #name, f.name)) {                                                                           \
        missing = #name;                                                                                           \
        return false;                                                                                              \
    }
#define GEMIMG_BIND_PNG(name) GEMIMG_BIND_FROM(png, name)
#define GEMIMG_BIND_ZLIB(name) GEMIMG_BIND_FROM(z, name)
    GEMIMG_LIBPNG_FUNCTIONS(GEMIMG_BIND_PNG)
    GEMIMG_ZLIB_FUNCTIONS(GEMIMG_BIND_ZLIB)
#undef GEMIMG_BIND_ZLIB
#undef GEMIMG_BIND_PNG
#undef GEMIMG_BIND_FROM
    return true;
}

Loaded load() {
    Loaded l;
    void *png = openLibrary(kLibpngSoname, l.why);
    if (png == nullptr) return l;
    void *z = openLibrary(kZlibSoname, l.why);
    if (z == nullptr) {
        closeLibrary(png);
        return l;
    }
    if (std::string missing; !bindAll(png, z, l.functions, missing)) {
        l.why = missing + " is missing from " + kLibpngSoname + " or " + kZlibSoname;
        closeLibrary(z);
        closeLibrary(png);
        return l;
    }
    // The handles stay open on purpose: the table's pointers lead into both libraries, which must
    // remain loaded while calls can still come.
    l.ok = true;
    return l;
}

} // namespace

const PngLibrary *pngLibrary(std::string *why) {
    // Loaded once, by whichever thread asks first; never changed after.
    static const Loaded loaded = load();
    if (!loaded.ok && why != nullptr) *why = loaded.why;
    return loaded.ok ? &loaded.functions : nullptr;
}

} // namespace cli
