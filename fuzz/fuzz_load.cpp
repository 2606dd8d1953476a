// libFuzzer target: a file, then four bytes of load settings (read-buffer
// size, bitmap depth, order and width, where the fileInfo comes from, where
// the callback stops), through fltInfo and fltLoad.

#include <cstdio>
#include <cstdlib>

#include "checks/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const gemimg_checks::FilterApi filter{fltInfo, fltLoad, fltSave};
    const std::string fault = gemimg_checks::checkLoadInput(filter, data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_load: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
