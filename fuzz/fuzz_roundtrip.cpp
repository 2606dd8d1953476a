// libFuzzer target: a small 1-bit image (flags, width, height, a parameter,
// row bytes) saved with fltSave and loaded back.

#include <cstdio>
#include <cstdlib>

#include "checks/roundtrip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const gemimg_checks::FilterApi filter{fltInfo, fltLoad, fltSave};
    const std::string fault = gemimg_checks::checkRoundtripInput(filter, data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_roundtrip: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
