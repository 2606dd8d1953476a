#include "support/filter_module.h"

#include "fixtures/filter_module.h"

namespace testing_support {

const FilterModule &filter() {
    static const FilterModule m = [] {
        const gemimg_fixtures::FilterEntryPoints e = gemimg_fixtures::openFilterModuleOrExit(GEMIMG_MODULE_PATH);
        return FilterModule{e.notify, e.info, e.load, e.save};
    }();
    return m;
}

} // namespace testing_support
