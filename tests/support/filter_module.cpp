#include "support/filter_module.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace testing_support {
namespace {

void *symbol(void *module, const char *name) {
    void *p = dlsym(module, name);
    if (p == nullptr) {
        std::fprintf(stderr, "filter module lacks %s\n", name);
        std::abort();
    }
    return p;
}

FilterModule open() {
    void *module = dlopen(GEMIMG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", GEMIMG_MODULE_PATH, dlerror());
        std::abort();
    }
    FilterModule m;
    m.notify = reinterpret_cast<FltNotifyFn>(symbol(module, "fltNotify"));
    m.info = reinterpret_cast<FltInfoFn>(symbol(module, "fltInfo"));
    m.load = reinterpret_cast<FltLoadFn>(symbol(module, "fltLoad"));
    m.save = reinterpret_cast<FltSaveFn>(symbol(module, "fltSave"));
    m.notify(module, FLT_NOTIFY_PROCESS_ATTACH, nullptr);
    return m;
}

} // namespace

const FilterModule &filter() {
    static const FilterModule m = open();
    return m;
}

} // namespace testing_support
