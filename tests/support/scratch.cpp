// The parts of the test support that the Windows tests share: bytes, scratch
// folders and whole files.
#include <fstream>
#include <iterator>
#include <random>

#include "support/files.h"

namespace fs = std::filesystem;

namespace testing_support {

// Builds byte strings and keeps test files in a folder that lasts as long as its ScratchDir. The
// constructor makes the folder, write fills files in it, readFile takes whole files back as bytes,
// and the destructor removes the folder.
Bytes repeat(std::initializer_list<uint8_t> unit, size_t times) {
    Bytes b;
    for (size_t i = 0; i < times; ++i) b.insert(b.end(), unit);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (;;) {
        dir_ = fs::temp_directory_path() / ("gemimg-test-" + std::to_string(rd()));
        // create_directory gives false when the folder exists already, so another random name is
        // tried; other failures throw and end the loop.
        if (fs::create_directory(dir_)) break;
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

fs::path ScratchDir::write(const std::string &name, const Bytes &bytes) const {
    const fs::path p = path(name);
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

Bytes readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testing_support
