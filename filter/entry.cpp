// The module's exported entry points. Everything else in the module is hidden.

#include "filter/load.h"
#include "filter/probe.h"
#include "filter/save.h"
#include "gemimg/gemimg.h"

#ifdef _WIN32
#define FLT_EXPORT extern "C" __declspec(dllexport)
#else
// Overrides a hidden default visibility for this one symbol.
#define FLT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Needs no setup, but must report success: DllMain turns any other answer into FALSE, which makes
// the process attach fail.
FLT_EXPORT int32_t fltNotify(void *, uint32_t, void *) { return FLT_SUCCESS; }

FLT_EXPORT int32_t fltInfo(ProbeRecord *probe) { return gemimg::filter::probeFile(probe); }

FLT_EXPORT int32_t fltLoad(LoadRecord *load) { return gemimg::filter::loadFile(load); }

FLT_EXPORT int32_t fltSave(SaveRecord *save) { return gemimg::filter::saveFile(save); }
