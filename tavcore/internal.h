// What the kernel library's parts share: the export marker, and the
// counters and failure switches that the file operations of each platform
// (files_posix.cpp, files_windows.cpp) report to.
#pragma once

#include "tavcore/tavcore.h"

#ifdef _WIN32
#define TAV_EXPORT extern "C" __declspec(dllexport)
#else
#define TAV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tavcore {

// Counts a call of op and tells whether it is the one set to fail.
bool callFails(TavOperation op);
// Keeps the live handle count: +1 for a handle opened, -1 for one closed.
void countHandle(int delta);

} // namespace tavcore
