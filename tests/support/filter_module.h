// The real filter module, loaded as a host would: with dlopen on Linux
// (support/filter_module.cpp), LoadLibrary on Windows (tests/windows).
#pragma once

#include "fixtures/filter_module.h"

namespace testing_support {

// Loads the module once per process; ends the test program if it cannot.
const gemimg_fixtures::FilterEntryPoints &filter();

} // namespace testing_support
