// The encoder's seed inputs, apart from its checks: the corpus generator
// needs no codec library.

#include "checks/encode_check.h"

namespace gemimg_checks {

std::vector<EncodeSeed> encodeSeeds() {
    std::vector<EncodeSeed> seeds;
    for (uint8_t d = 0; d < 6; ++d)
        for (const uint8_t flags : {uint8_t{0}, uint8_t{8}, uint8_t{16}}) {
            std::vector<uint8_t> in = {static_cast<uint8_t>(d | flags), 0, static_cast<uint8_t>(17 + 40 * d), 9, 0xFF};
            // A palette, then rows of runs, a pattern and noise.
            for (int i = 0; i < 64; ++i) in.push_back(static_cast<uint8_t>(i * 37));
            in.insert(in.end(), 40, 0x00);
            for (int i = 0; i < 30; ++i) in.push_back(i % 2 != 0 ? 0xAA : 0x55);
            in.insert(in.end(), 25, 0xFF);
            for (int i = 0; i < 50; ++i) in.push_back(static_cast<uint8_t>(i * i * 13 + 5));
            seeds.push_back({"depth" + std::to_string(d) + "-flags" + std::to_string(flags), in});
        }
    return seeds;
}

} // namespace gemimg_checks
