// fltInfo: the header probe over a handle the host opened.
#pragma once

#include "gemimg/gemimg.h"

namespace gemimg::filter {

int32_t probeFile(ProbeRecord *probe);

} // namespace gemimg::filter
