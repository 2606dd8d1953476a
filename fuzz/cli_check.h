// The check behind fuzz_cli: one input of the tool's converters (PNG,
// netpbm or GEM), converted to one output format and read back. Plain C++,
// without libFuzzer, so that the end-to-end tests replay it too.
//
// Input: a byte choosing the input format, a byte choosing the output
// format, the 1-bit method and the planes of GEM files (one, or those that
// keep the picture; for PNG files the same bit keeps the picture's own
// palette), a byte of threshold (its top bit: a GEM file that ends
// early is salvaged), then the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli_check {

// Empty when the conversion behaved: either it refused the input with a
// message, or the output reads back to the picture the input holds. Else a
// description of the fault.
std::string checkConversion(const uint8_t *data, size_t size);

// The formats as the first two bytes choose them.
inline constexpr const char *kCheckFormats[] = {"img", "png", "pbm", "pgm", "ppm", "pam"};

// The check's input for a file of the given formats (as formatNamed() takes
// them: "img", "png", "pbm", ...).
std::vector<uint8_t> checkInput(const std::string &from, const std::string &to, const std::vector<uint8_t> &file,
                                bool dither = false, uint8_t threshold = 50, bool onePlane = false,
                                bool partial = false);

} // namespace cli_check
