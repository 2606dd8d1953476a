/*
 * Finds the sample folder and parses the tab-separated manifests in it and its variant folders.
 * Everything starts from samplesDir, whose empty path means that there are no samples. Only the
 * readManifest overload without a folder reports that as a test failure; the others return empty
 * results.
 */
#include "support/samples.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace testing_support {

std::filesystem::path samplesDir() {
    const char *env = std::getenv("GEMIMG_SAMPLES_DIR");
    // An empty variable counts as unset. One that names a missing folder does not fall back to the
    // built-in default, so the result is empty.
    std::filesystem::path dir = env && *env ? env : GEMIMG_SAMPLES_DIR;
    return std::filesystem::is_directory(dir) ? dir : std::filesystem::path{};
}

std::vector<Sample> readManifest() {
    const auto dir = samplesDir();
    if (dir.empty()) {
        // Records the failure without leaving the function, which still has to return a value.
        ADD_FAILURE() << "no sample folder: " << GEMIMG_SAMPLES_DIR
                      << " (../shared/gem-samples beside the source tree, or GEMIMG_SAMPLES_DIR) is missing";
        return {};
    }
    return readManifest(dir);
}

std::filesystem::path variantsDir() {
    const auto dir = samplesDir();
    if (dir.empty() || !std::filesystem::is_directory(dir / "variants")) return {};
    return dir / "variants";
}

std::vector<Sample> readManifest(const std::filesystem::path &dir) {
    std::vector<Sample> out;
    std::ifstream in(dir / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        // Skips blank and short rows. In longer ones, a non-numeric plane count or size makes stoi
        // throw.
        if (cols.size() < 9) continue;
        out.push_back(Sample{cols[0], cols[3], std::stoi(cols[5]), std::stoi(cols[6]), std::stoi(cols[7]), cols[8],
                             cols.size() > 9 ? cols[9] : "", dir});
    }
    return out;
}

std::vector<std::filesystem::path> variantFolders() {
    std::vector<std::filesystem::path> out;
    const auto dir = samplesDir();
    if (dir.empty()) return out;
    for (const char *name : {"variants", "variants-new"})
        if (std::filesystem::is_directory(dir / name)) out.push_back(dir / name);
    return out;
}

std::vector<Sample> readVariants() {
    std::vector<Sample> out;
    for (const auto &folder : variantFolders())
        for (Sample &s : readManifest(folder)) out.push_back(std::move(s));
    return out;
}

} // namespace testing_support
