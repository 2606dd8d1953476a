// What the replays of the fuzz targets' checks share: the real module's
// entry points as the checks call them, and the inputs saved in a folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "checks/filter_api.h"
#include "support/filter_module.h"

namespace gemimg_checks {

inline FilterApi module() {
    const auto &m = testing_support::filter();
    return {m.info, m.load, m.save};
}

// The regular files saved in this folder of the regression inputs, sorted.
inline std::vector<std::filesystem::path> savedInputs(const std::string &folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(GEMIMG_REGRESSION_DIR) / folder, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace gemimg_checks
