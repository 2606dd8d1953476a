// Save driver: fltSave.
#pragma once

#include <cstdint>

#include "gemimg/gemimg.h"

namespace gemimg {

inline constexpr int32_t kOutputBufferSize = 32768;

int32_t saveFile(SaveRecord *save);

} // namespace gemimg
