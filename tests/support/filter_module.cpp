/*
 * Opens the module on the first call, through a function-local static that later calls share.
 */
#include "support/filter_module.h"

namespace testing_support {

const FilterModule &filter() {
    static const FilterModule m = gemimg_fixtures::openFilterModuleOrExit(GEMIMG_MODULE_PATH);
    return m;
}

} // namespace testing_support
