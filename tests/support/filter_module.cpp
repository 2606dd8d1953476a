/*
 * Opens the filter module on first use and keeps its entry points afterwards.
 */
#include "support/filter_module.h"

namespace testing_support {

const gemimg_fixtures::FilterEntryPoints &filter() {
    static const gemimg_fixtures::FilterEntryPoints m = gemimg_fixtures::openFilterModuleOrExit(GEMIMG_MODULE_PATH);
    return m;
}

} // namespace testing_support
