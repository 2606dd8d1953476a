// The real filter module, loaded with dlopen as a host would, for tests.
#pragma once

#include <string>

#include "gemimg/gemimg.h"

namespace testing_support {

struct FilterModule {
    FltNotifyFn notify = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

// Loads the module once per process; aborts the test program if it cannot.
const FilterModule &filter();

} // namespace testing_support
