/*
 * Shells out to ffmpeg and gemtopnm to decode a GEM file, then compares exit status and output
 * with what the caller expects. Each run writes to a scratch file that is read back into memory
 * and deleted before the verdict. The rest pairs manifest entries with their paths, so tests can
 * walk the sample folders.
 */
#include "support/oracles.h"

#include "support/samples.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace testing_support {
namespace {

std::string quoted(const std::filesystem::path &p) {
    std::string s = "'";
    for (const char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

// A fresh file name for the output of one peer run.
std::filesystem::path scratchFor(const char *suffix) {
    // mkstemp creates the bare name to reserve it, and the suffixed file is a second one, so
    // callers delete both. They recover the bare name by cutting four characters, so a suffix has
    // to be four long, like ".rgb".
    std::string name = (std::filesystem::temp_directory_path() / "gemimg-oracle-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    return name + suffix;
}

} // namespace

bool ffmpegRgb(const std::filesystem::path &file, int width, int height, Bytes &rgb) {
    const auto out = scratchFor(".rgb");
    const int status = run("ffmpeg -nostdin -v error -y -c:v gem -i " + quoted(file) +
                           " -pix_fmt rgb24 -f rawvideo " + quoted(out) + " 2>/dev/null");
    rgb = readFile(out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(out.string().substr(0, out.string().size() - 4), ec);
    // Three bytes a pixel: 16 x 2 needs exactly 96. Widening before multiplying keeps the product
    // out of int range limits.
    return status == 0 && rgb.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
}

bool gemtopnmPbm(const std::filesystem::path &file, Pbm &pbm) {
    const auto out = scratchFor(".pbm");
    const int status = run("gemtopnm " + quoted(file) + " > " + quoted(out) + " 2>/dev/null");
    const Bytes bytes = readFile(out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(out.string().substr(0, out.string().size() - 4), ec);
    return status == 0 && decodePbm(bytes, pbm);
}

std::vector<SampleFile> samplesIn(const std::filesystem::path &dir) {
    std::vector<SampleFile> out;
    // Braced initialisers run left to right, so the path is built from s.file before s is moved
    // away.
    for (Sample &s : readManifest(dir)) out.push_back(SampleFile{dir / s.file, std::move(s)});
    return out;
}

std::vector<SampleFile> picturedSamples() {
    std::vector<SampleFile> all;
    const auto dir = samplesDir();
    if (dir.empty()) return all;
    std::vector<std::filesystem::path> folders{dir};
    for (const auto &folder : variantFolders()) folders.push_back(folder);
    for (const auto &folder : folders)
        for (SampleFile &s : samplesIn(folder))
            if (s.sample.rgbSha256 != "-") all.push_back(std::move(s));
    return all;
}

} // namespace testing_support
