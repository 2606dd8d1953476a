/*
 * Packs a file behind the three settings bytes that checkConversion() unpacks, so the bit layout
 * here must match its masks.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include "fuzz/cli_check.h"

namespace cli_check {

std::vector<uint8_t> checkInput(const std::string &from, const std::string &to, const std::vector<uint8_t> &file,
                                bool dither, uint8_t threshold, bool onePlane, bool partial) {
    // A name that kCheckFormats lacks leaves index 0, which is img.
    uint8_t f = 0, t = 0;
    for (uint8_t k = 0; k < std::size(kCheckFormats); ++k) {
        if (from == kCheckFormats[k]) f = k;
        if (to == kCheckFormats[k]) t = k;
    }
    std::vector<uint8_t> input(3 + file.size());
    input[0] = f;
    // The index stays below 0x40, clear of both flags: pgm with dither gives 0x83.
    input[1] = static_cast<uint8_t>(t | (dither ? 0x80 : 0) | (onePlane ? 0x40 : 0));
    input[2] = static_cast<uint8_t>((threshold & 0x7F) | (partial ? 0x80 : 0));
    std::copy(file.begin(), file.end(), input.begin() + 3);
    return input;
}

} // namespace cli_check
