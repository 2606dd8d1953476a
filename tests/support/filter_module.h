// The real filter module, loaded with dlopen as a host would, for tests.
#pragma once

#include "fixtures/filter_module.h"

namespace testing_support {

// Loads the module once per process; ends the test program if it cannot.
const gemimg_fixtures::FilterEntryPoints &filter();

} // namespace testing_support
