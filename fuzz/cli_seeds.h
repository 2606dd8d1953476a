// Seed inputs for fuzz_cli and its replay in the end-to-end tests: small
// files of every input kind the tool reads (GEM of each plane count, PNG of
// each colour type, every netpbm variant, pictures without pixels), each
// paired with every output format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli_check {

struct SeedFile {
    std::string name;
    std::string format; // "img", "png", "pbm", ...
    std::vector<uint8_t> bytes;
};

// The files; GEM files of `gemFolder` (when given) join them.
std::vector<SeedFile> seedFiles(const std::string &gemFolder = {});

struct Seed {
    std::string name;
    std::vector<uint8_t> input; // as checkConversion() takes it
};

// Every file to every output format, some with error diffusion.
std::vector<Seed> cliSeeds(const std::string &gemFolder = {});

} // namespace cli_check
