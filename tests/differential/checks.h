// Differential checks: each fast path against its plain definition, on cases
// made from a seed. A check returns an empty string when the fast path and
// the definition agree on the seed's case, else what differed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace differential {

using CheckFn = std::string (*)(uint64_t seed);

struct Check {
    const char *name;
    const char *what;
    CheckFn run;
    uint64_t quickSeeds; // seeds 0 .. quickSeeds - 1 make the quick pass
};

std::string checkEncoder(uint64_t seed);
std::string checkDecoder(uint64_t seed);
std::string checkDeflate(uint64_t seed);
std::string checkPalette(uint64_t seed);
std::string checkLineCoder(uint64_t seed);
std::string checkPlanner(uint64_t seed);
std::string checkPlanes(uint64_t seed);
std::string checkColourEncoder(uint64_t seed);

// The generator of a seed's case.
inline std::mt19937 caseRandom(uint64_t seed) {
    std::seed_seq s{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    return std::mt19937(s);
}

// A picture's width in pixels, 1 to 65,535: small, large, any, and around
// the multiples of the record limits and of 64-byte blocks.
uint32_t pickWidth(std::mt19937 &rng);

// A buffer size from 1 byte up: tiny, small, the sizes the library uses,
// and any up to 70,000.
int32_t pickBufferSize(std::mt19937 &rng);

} // namespace differential
