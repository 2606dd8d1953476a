// libFuzzer target: a picture of any depth, size, palette and rows, made from
// the input, encoded through gemimg_encode_image and read back by a
// reference reader and by our decoder.

#include <cstdio>
#include <cstdlib>

#include "checks/encode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string fault = gemimg_checks::checkEncodeInput(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_encode: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
