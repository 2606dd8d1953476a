// fltSave: the save driver, from the host's row services to a one-plane file.
#pragma once

#include <cstdint>

#include "gemimg/gemimg.h"

namespace gemimg::filter {

inline constexpr int32_t kOutputBufferSize = 32768;

int32_t saveFile(SaveRecord *save);

} // namespace gemimg::filter
