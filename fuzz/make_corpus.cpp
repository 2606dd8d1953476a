// Writes the seed corpus: make_corpus OUT [SAMPLES]. OUT/load gets the load
// seeds (and every .img file of SAMPLES, SAMPLES/variants and
// SAMPLES/variants-new with default settings and a 61-byte buffer),
// OUT/roundtrip the round-trip seeds, OUT/codec the C API seeds, OUT/encode
// the encoder's, OUT/pictures the big pictures'.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "checks/encode_check.h"
#include "checks/pictures_check.h"
#include "checks/seeds.h"

namespace fs = std::filesystem;
using namespace gemimg_checks;

namespace {

// A stream that failed to open stays in its failed state, so the write does nothing and the result
// is false; no separate test of the open is needed.
bool write(const fs::path &file, const Bytes &bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool writeAll(const fs::path &dir, const std::vector<Seed> &seeds) {
    // Whatever the directory held before goes, so no stale seed survives a new run, but neither do
    // inputs added since. These two calls report failure by throwing, not through the false
    // result.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The seed's name is its file name, so names have to differ within one list: a later seed
    // replaces an earlier one of the same name.
    for (const Seed &s : seeds)
        if (!write(dir / s.name, s.data)) return false;
    return true;
}

std::vector<Seed> sampleSeeds(const fs::path &dir) {
    std::vector<Seed> out;
    std::error_code ec;
    // With the error code passed, a directory that doesn't exist gives an empty loop instead of an
    // exception, so the variants directories may be absent.
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".img") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the buffer size departs from the defaults, so a.img gives two seeds of the same
        // bytes, sample-a and sample-a-b61.
        LoadSettings odd;
        odd.readBufferSize = 61;
        out.push_back({"sample-" + entry.path().stem().string(), joinLoadInput(file, LoadSettings{})});
        out.push_back({"sample-" + entry.path().stem().string() + "-b61", joinLoadInput(file, odd)});
    }
    return out;
}

// fuzz_codec inputs: a settings byte, then a file: every valid and bad image
// and every sample file, each with two settings.
std::vector<Seed> codecSeeds(const fs::path &samples) {
    std::vector<Seed> out;
    const auto add = [&](const std::string &name, const Bytes &file) {
        // The settings byte goes in front of the file, so 100 bytes of image make a 101-byte seed.
        // The name ends in the byte's decimal value, -0 or -9.
        for (uint8_t knobs : {uint8_t{0x00}, uint8_t{0x09}}) {
            Bytes in{knobs};
            in.insert(in.end(), file.begin(), file.end());
            out.push_back({name + "-" + std::to_string(knobs), in});
        }
    };
    for (const ImageFile &f : validImages()) add(f.name, f.bytes);
    for (const ImageFile &f : badImages()) add(f.name, f.bytes);
    std::error_code ec;
    // An empty path means no samples. The walk is recursive, so the variants directories need no
    // mention here.
    if (!samples.empty())
        for (const auto &entry : fs::recursive_directory_iterator(samples, ec)) {
            if (entry.path().extension() != ".img") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            add("sample-" + entry.path().stem().string(),
                Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
    return out;
}

std::vector<Seed> encoderSeeds() {
    std::vector<Seed> out;
    for (const EncodeSeed &s : encodeSeeds()) out.push_back({s.name, s.data});
    return out;
}

std::vector<Seed> bigPictureSeeds() {
    std::vector<Seed> out;
    for (const PictureSeed &s : pictureSeeds()) out.push_back({s.name, s.data});
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_corpus OUT [SAMPLES]\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::vector<Seed> load = loadSeeds();
    if (argc > 2 && fs::is_directory(argv[2])) {
        for (const fs::path &dir :
             {fs::path(argv[2]), fs::path(argv[2]) / "variants", fs::path(argv[2]) / "variants-new"}) {
            const std::vector<Seed> samples = sampleSeeds(dir);
            load.insert(load.end(), samples.begin(), samples.end());
        }
    }
    // The same test as above, since codecSeeds takes an empty path for no samples.
    const fs::path samples = argc > 2 && fs::is_directory(argv[2]) ? fs::path(argv[2]) : fs::path();
    // The first directory that fails ends the chain, and the ones after it are left as they were.
    if (!writeAll(out / "load", load) || !writeAll(out / "roundtrip", roundtripSeeds()) ||
        !writeAll(out / "codec", codecSeeds(samples)) || !writeAll(out / "encode", encoderSeeds()) ||
        !writeAll(out / "pictures", bigPictureSeeds())) {
        std::fprintf(stderr, "make_corpus: cannot write under %s\n", out.c_str());
        return 1;
    }
    std::printf("make_corpus: %zu load seeds, %zu round-trip seeds\n", load.size(), roundtripSeeds().size());
    return 0;
}
