// Writes the seed corpus of fuzz_cli: make_cli_corpus OUT [GEM-FOLDER].

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/cli_seeds.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_cli_corpus OUT [GEM-FOLDER]\n");
        return 2;
    }
    const fs::path out = argv[1];
    // Everything under OUT is deleted first, so seeds of an earlier run cannot linger; OUT must be
    // a folder given over to the corpus.
    fs::remove_all(out);
    fs::create_directories(out);
    // An empty folder name makes seedFiles() leave out the samples.
    const auto seeds = cli_check::cliSeeds(argc > 2 ? argv[2] : "");
    for (const auto &s : seeds) {
        std::ofstream f(out / s.name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(s.input.data()), static_cast<std::streamsize>(s.input.size()));
        // One test covers a failed open and a failed write.
        if (!f) {
            std::fprintf(stderr, "make_cli_corpus: cannot write under %s\n", out.c_str());
            return 1;
        }
    }
    std::printf("make_cli_corpus: %zu seeds\n", seeds.size());
    return 0;
}
