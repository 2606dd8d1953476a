#include "support/filter_module.h"

#include "support/save_host.h"

namespace testing_support {

const gemimg_fixtures::FilterEntryPoints &filter() {
    static const gemimg_fixtures::FilterEntryPoints m = gemimg_fixtures::openFilterModuleOrExit(GEMIMG_MODULE_PATH);
    return m;
}

int32_t saveWith(SaveHost &host, const std::filesystem::path &file, int32_t width, int32_t height,
                 int32_t viewPerspective, int32_t xResolution, int32_t bitsPerPixel) {
    return saveThrough(filter().save, host, file.c_str(), width, height, viewPerspective, xResolution, bitsPerPixel);
}

} // namespace testing_support
