// libFuzzer target: a one-plane picture built from a few bytes (kind, width,
// height, seed), saved with fltSave, loaded back with fltLoad, read and
// written by libgemimg; every way it comes back bit for bit.

#include <cstdio>
#include <cstdlib>

#include "checks/pictures_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const gemimg_checks::FilterApi filter{fltInfo, fltLoad, fltSave};
    const std::string fault = gemimg_checks::checkPictureInput(filter, data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_pictures: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
