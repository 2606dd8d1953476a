// The filter's entry points as the checks call them: linked in (the fuzz
// targets) or looked up in the loaded module (the regression tests).
#pragma once

#include "gemimg/gemimg.h"

namespace gemimg_checks {

struct FilterApi {
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

} // namespace gemimg_checks
