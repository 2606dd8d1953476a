// libFuzzer target: the tool's converters. A byte choosing the input format
// (GEM, PNG or netpbm), a byte choosing the output format and the 1-bit
// method, a byte of threshold, then the file; converted to that output and
// read back.

#include <cstdio>
#include <cstdlib>

#include "fuzz/cli_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string fault = cli_check::checkConversion(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_cli: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
