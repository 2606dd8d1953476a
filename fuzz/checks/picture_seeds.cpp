/*
 * Builds the hand-picked starting inputs for the picture check. The add lambda packs its arguments
 * high byte first into the 11 leading bytes that pictureFromInput unpacks, then appends optional
 * row kinds, so field order and widths here must match that function.
 */
#include <string>

#include "checks/pictures_check.h"
#include "fixtures/picture_rows.h"

namespace gemimg_checks {

std::vector<PictureSeed> pictureSeeds() {
    std::vector<PictureSeed> out;
    const auto add = [&](const std::string &name, uint8_t kind, uint16_t width, uint16_t height, uint32_t seed,
                         uint16_t read, const Bytes &kinds = {}) {
        Bytes in = {kind,
                    static_cast<uint8_t>(width >> 8),
                    static_cast<uint8_t>(width),
                    static_cast<uint8_t>(height >> 8),
                    static_cast<uint8_t>(height),
                    static_cast<uint8_t>(seed >> 24),
                    static_cast<uint8_t>(seed >> 16),
                    static_cast<uint8_t>(seed >> 8),
                    static_cast<uint8_t>(seed),
                    static_cast<uint8_t>(read >> 8),
                    static_cast<uint8_t>(read)};
        in.insert(in.end(), kinds.begin(), kinds.end());
        out.push_back({name, in});
    };
    static const char *const kKinds[] = {"noise", "limits", "mixed", "solid", "sparse", "patterns"};
    for (uint8_t k = 0; k < gemimg_fixtures::kRowKinds; ++k) {
        add(std::string(kKinds[k]) + "-small", k, 77, 9, k, 4095);
        // Bit 3 asks for inverted rows, so the wide set covers those too. 60000 × 3 pixels stay
        // under the 2^22 cap, so the height survives unreduced.
        add(std::string(kKinds[k]) + "-wide", static_cast<uint8_t>(k | 8), 60000, 3, 100u + k, 60);
    }
    add("noise-a4-band", 0, 4960, 64, 7, 32767);
    add("noise-widest", 16, 65535, 2, 8, 0);
    add("every-kind", 7, 16000, 12, 9, 999);
    // The trailing kinds override kind 0 and repeat every seven rows.
    add("bands-of-kinds", 0, 3000, 40, 10, 1, {0, 0, 3, 4, 5, 1, 2});
    add("empty", 0, 0, 0, 0, 0);
    return out;
}

} // namespace gemimg_checks
