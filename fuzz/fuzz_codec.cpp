// libFuzzer target: one byte of settings (stream step, pixel format), then a
// file, decoded through the C API of libgemimg from memory, from a stream and
// row by row.

#include <cstdio>
#include <cstdlib>

#include "checks/codec_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string fault = gemimg_checks::checkCodecInput(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_codec: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
