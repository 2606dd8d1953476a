// Writes the seed corpus of fuzz_pixbuf: make_pixbuf_corpus OUT [SAMPLES].
// Every valid and bad image of the checks and every .img file under SAMPLES,
// each with a few settings: whole size and byte-by-byte writes, half size in
// odd writes, a size of its own, no pixels.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "checks/seeds.h"

namespace fs = std::filesystem;
using namespace gemimg_checks;

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const fs::path out = argv[1];
    fs::remove_all(out);
    fs::create_directories(out);
    int count = 0;
    bool ok = true;
    const auto add = [&](const std::string &name, const Bytes &file) {
        const Bytes settings[] = {{0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 6, 200, 1, 60}, {3, 40, 9, 255, 3, 17, 0},
                                  {5, 0, 0, 20, 20, 20, 20}};
        for (const Bytes &s : settings) {
            Bytes in = s;
            in.insert(in.end(), file.begin(), file.end());
            std::ofstream f(out / (name + "-" + std::to_string(count++)), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
            ok = ok && static_cast<bool>(f);
        }
    };
    for (const ImageFile &f : validImages()) add(f.name, f.bytes);
    for (const ImageFile &f : badImages()) add(f.name, f.bytes);
    std::error_code ec;
    if (argc > 2 && fs::is_directory(argv[2]))
        for (const auto &entry : fs::recursive_directory_iterator(argv[2], ec)) {
            if (entry.path().extension() != ".img") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            add("sample-" + entry.path().stem().string(),
                Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
    return ok ? 0 : 1;
}
