// fltLoad: the load driver, from the host's file to its row callback.
#pragma once

#include <cstdint>

#include "gemimg/gemimg.h"

namespace gemimg::filter {

// Row flags for row r of an image of height rows.
inline int32_t rowFlags(int32_t r, int32_t height) {
    return FLT_ROW_DATA | FLT_ROW_PACKED | (r == 0 ? FLT_ROW_FIRST : 0) |
           (r == height - 1 ? FLT_ROW_LAST : 0);
}

int32_t loadFile(LoadRecord *load);

} // namespace gemimg::filter
